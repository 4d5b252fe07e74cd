/*
 * Holds the texts as constants in two forms: whole messages, and beginnings that end in a space,
 * to which a value is added. Being constexpr at namespace scope, each has internal linkage, so
 * many sources can include them without clashing definitions.
 */
#pragma once

// Every text of the web interface that a user can see.
namespace Web::Messages
{
constexpr const char* badRequest = "Bad request";
constexpr const char* badVersion = "Unsupported HTTP version";
// The closing space belongs to the text: what follows is joined directly, here and in the other
// texts that end in a colon and a space.
constexpr const char* badUri = "Malformed address: ";
constexpr const char* notFound = "Not found";
constexpr const char* methodNotAllowed = "Method not allowed";
constexpr const char* loginRequired = "Login required";
constexpr const char* loginRefused = "Web login refused from ";
constexpr const char* tooManyFailures = "Too many failed logins; try again later";
// Ends in "from ", so the client must be what is added.
constexpr const char* throttled =
    "Web logins refused unchecked for a while after too many failed logins, the first from ";
// The "once a minute" is plain text and has to agree with the period of the LogOnce that limits
// the line, whose default is one minute.
constexpr const char* unknownToken =
    "Web requests with an unknown bearer token refused (logged at most once a minute), the first from ";
constexpr const char* keyUnreadable = "Cannot read the web login key file ";
constexpr const char* keyNotCreated = "Cannot create the web login key file ";
// Mode 600 gives the owner read and write and gives group and others nothing.
constexpr const char* keyTooOpen =
    "The web login key file must be a file that only its owner may read and write (chmod 600): ";
// 64 hex digits are 32 bytes, at two digits a byte.
constexpr const char* notAKey = "The web login key file does not hold a key (64 hex digits): ";
constexpr const char* misdirected = "Misdirected request: this server does not answer to that host name";
constexpr const char* unknownHost = "Web request for a host name this server does not answer to refused: ";
constexpr const char* missingHost = "Missing or repeated Host header";
// With both headers, or two lengths, it would be unclear where the body ends and the next request
// on the connection begins.
constexpr const char* badFraming =
    "Bad request: one Content-Length of digits only, or Transfer-Encoding chunked, not both";
// The compiler joins the pieces as they are, so the space that ends the first one keeps the words
// apart.
constexpr const char* badHeaderForm =
    "Bad request: a header line without a colon, with a space before its colon, "
    "folded, with control characters, or a chunked body with a trailer";
constexpr const char* badTarget = "Bad request: an absolute target must be http:// or https:// and a host";
constexpr const char* headersTooLarge = "Request header fields too large";
constexpr const char* slowReader = "Live view or video ended for a client that does not keep up: ";
// Has a space at both ends because it stands between two values.
constexpr const char* slowReaderPictures = " pictures in ";
constexpr const char* tooManyStreams = "Too many live views and videos playing; try again later";
constexpr const char* crossSite = "Refused: a change must come from this server's own page as JSON";
constexpr const char* tooLarge = "Request too large";
constexpr const char* fewConnections = "The limit on open files leaves room for this many web connections: ";
constexpr const char* tooManyClients = "Too many clients; try again later";
constexpr const char* badJson = "Bad JSON: ";
constexpr const char* notAnObject = "Expected a JSON object";
constexpr const char* noTimelapse = "No timelapse with number ";
constexpr const char* noRender = "No render with id ";
constexpr const char* badRange = "Range not satisfiable";
constexpr const char* motionNotStarted = "The motion watch could not start: ";
// Live::snapshot sends this with status 503 when the feed returns no frame; when the feed throws,
// the exception's own message is sent instead.
constexpr const char* noFrame = "The camera gave no frame";
// Live::latest sends this with status 404, also when pictures exist but none is a whole JPEG.
constexpr const char* noPicture = "No picture yet";
// The widths are spelled out, so a change to the accepted ones must be made here too.
constexpr const char* badWidth = "Bad request: width must be one of 160, 320, 640";
constexpr const char* badDay = "Bad request: day must be a date as YYYY-MM-DD";
// The time form is a bare stamp such as 20160102T030405, without the "Z" that picture names carry.
constexpr const char* badAnchor =
    "Bad request: before must be a picture's or video's name or a time as YYYYMMDDTHHMMSS";
constexpr const char* notPicture = "The file is no picture that can be shown";
// A beginning like those with a colon: the closing space separates it from what was deleted.
constexpr const char* deleted = "Deleted ";
constexpr const char* notDeleted = "Could not delete ";
constexpr const char* markedKept = "Kept from retention and loop recording: ";
constexpr const char* unmarkedKept = "No longer kept: ";
constexpr const char* videoInUse = "Refused: a running timelapse still writes this video; stop it first: ";
constexpr const char* eventInUse = "Refused: this event is still running; wait for it to end: ";
constexpr const char* noSuchFrame = "No such frame in that video";
constexpr const char* noSignal = "no signal";
constexpr const char* internalError = "Internal error";
constexpr const char* requestFailed = "Web request failed: ";
constexpr const char* badStreamWidth = "stream width";
constexpr const char* jpegNotDecoded = "JPEG decoder failed";
constexpr const char* jpegNotEncoded = "JPEG encoder failed";
} // namespace Web::Messages
