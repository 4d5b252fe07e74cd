/*
 * Holds fixed texts only, some of them whole sentences and others pieces that callers join with a
 * key, a value or a number. A refused setting reads as lead, key, colon, quoted value and reason,
 * so the reasons start in lower case and end without a full stop. Blanks at the ends of the pieces
 * belong to the text, as the callers add none there.
 */
#pragma once

// Every text of the application frame that a user can see.
namespace Messages
{
// Besides --version, the web interface and the MQTT bridge are given this text.
constexpr const char* version = "Lumivex v0.1-dev";
constexpr const char* helpUsage = "[FLAGS]";
constexpr const char* helpHeader = "An application for webcams";
// Settings' forCamera recognises a refusal by this exact lead, trailing blank included, and takes
// the key from between it and the first colon.
constexpr const char* invalidSetting = "Invalid setting ";
constexpr const char* notAllOrLatest = "must be all or latest";
constexpr const char* notAMinFree =
    "is neither a share of the filesystem such as 5% nor a size such as 500MB";
constexpr const char* notAKeepSize =
    "is neither a share of the filesystem such as 80% nor a size such as 20GB or 500MB, above 0";
constexpr const char* mustBeBetween = "must be between ";
// For a range whose lower end is itself refused; with andAtMost it gives "must be above 0 and at
// most 100".
constexpr const char* mustBeAbove = "must be above ";
constexpr const char* andAtMost = " and at most ";
constexpr const char* mustBeAboveMinArea = "must be above motion.min-area";
constexpr const char* notTrueOrFalse = "is not true or false";
constexpr const char* notAnEncoder = "is not auto, libx264, h264_v4l2m2m or libopenh264";
constexpr const char* notAFormat = "is not auto, mjpeg or raw";
constexpr const char* programNotFound = "names no program that can be run";
constexpr const char* unknownSetting = "Unknown setting ";
constexpr const char* didYouMean = "; did you mean ";
constexpr const char* waitingForSignal = "Standard input is closed; running until SIGINT or SIGTERM";
constexpr const char* webListening = "Web interface on ";
constexpr const char* webNotListening = "Web interface could not listen on ";
constexpr const char* notABoolean = "must be true or false";
constexpr const char* notAnAddress = "is not an IP address";
constexpr const char* badUser = "must not be empty nor hold a colon";
constexpr const char* badHost = "is not a host name, or a host name and a port (name:port)";
// A whole message rather than a reason, because the usual form would quote the refused token.
constexpr const char* badToken =
    "Invalid setting http.tokens: a token must be at least 32 printable characters, "
    "or sha256: and the 64 hex digits of its SHA-256 digest (the token is not shown)";
constexpr const char* tokensNeedPassword = "Invalid setting http.tokens: tokens need http.password";
// The listening address goes between the two parts.
constexpr const char* passwordNeeded1 = "The web interface listens on ";
constexpr const char* passwordNeeded2 =
    " only with a password: set http.password, or keep http.address on a loopback address such as 127.0.0.1";
constexpr const char* notATopic = "must be a topic name without +, # or a leading or trailing /";
constexpr const char* notEmpty = "must not be empty";
constexpr const char* fileNotFound = "names no file that can be read";
constexpr const char* notAUrl = "must be an absolute http:// or https:// address with a host and no login, "
                                "such as http://cam.local:8080/";
constexpr const char* notARemote = "must be an rclone remote and path such as nas:cameras/garden, "
                                   "not starting with - nor holding a line break or tab";
constexpr const char* notUploadKinds = "must list one or more of events, pictures, videos and shots";
constexpr const char* notABandwidth =
    "is not a rate for rclone's --bwlimit such as 512k, 1.5M or 10M:1M (up:down), nor off";
constexpr const char* rcloneMissing = "needs rclone, which is not found in PATH (apt-get install rclone)";
constexpr const char* notKeepOrDelete = "must be keep or delete";
constexpr const char* mqttNotStarted = "MQTT could not start: ";
// The refused name is appended; the full list already stands in quotes before it.
constexpr const char* badCameraName = "must list camera names of 1 to 32 letters, digits, - and _; not ";
constexpr const char* duplicateCamera = "must name each camera once; twice: ";
constexpr const char* noCameraNames = "must list at least one camera name";
// Takes the whole key as written, such as motion.garden.fps, so the camera's name shows in it.
constexpr const char* unlistedCamera = "Setting for a camera that cameras does not list: ";
constexpr const char* cameraLabel = "Camera ";
} // namespace Messages
