#pragma once

#include "camera/Camera.h"
#include "core/Board.h"
#include "core/Studio.h"
#include "core/TimelapseSchedule.h"
#include "mqtt/Settings.h"
#include "timer/MotionWatch.h"
#include "timer/Storage.h"
#include "web/Settings.h"

#include <Poco/Util/AbstractConfiguration.h>

#include <optional>
#include <string>
#include <vector>

// The program's settings, read from the configuration (and, for the camera
// source, the environment) and checked before they reach the camera. A value
// that is not a whole number or out of its range is refused with
// Poco::InvalidArgumentException, whose message names the key and the value.
namespace Settings
{
// Refuses, naming it and the known key it is closest to, a key in one of the
// program's namespaces (camera., picture., timelapse., storage., http.,
// motion., and stream. and mqtt. kept for later) that it does not read. The
// known keys are one table in Settings.cpp: a new setting is one row there.
void checkKeys(const Poco::Util::AbstractConfiguration& config);

// The cameras listed in "cameras" (names of letters, digits, '-' and '_',
// each once, separated by commas or blanks), or one named "camera" when it
// is unset.
std::vector<std::string> cameraNames(const Poco::Util::AbstractConfiguration& config);

// LUMIVEX_CAMERA (with environment), else camera.source, else the first
// capture device; and camera.width, camera.height, camera.warmup and
// picture.quality.
Camera::Settings camera(const Poco::Util::AbstractConfiguration& config, bool environment = true);

// camera.timeout: milliseconds without a frame after which the camera
// counts as lost, 5000 unless set.
std::chrono::milliseconds cameraTimeout(const Poco::Util::AbstractConfiguration& config);

// The first camera's settings and its timeout, and timelapse.max-running
// (1 to 1000, 8 unless set), and the copies, for the owner of the running
// work, after checkKeys.
Studio::Config studio(const Poco::Util::AbstractConfiguration& config);

// Every camera's settings, as studio() reads them, each camera reading its
// own "<namespace>.<camera>.<key>" (namespaces camera, picture, motion,
// timelapse and stream) before "<namespace>.<key>". With "cameras" set,
// each camera's pictures go to "<camera>/", and its timelapse.path and
// motion.path, unless it sets them itself, get "<camera>/" appended. A
// value refused for a camera of several is refused naming the camera.
Board::Config board(const Poco::Util::AbstractConfiguration& config);

// What each camera starts unattended: its timelapse.schedule and
// motion.enable.
struct Unattended
{
    std::string name;
    std::optional<TimelapseSchedule> schedule;
    bool motion = false;
};
std::vector<Unattended> unattended(const Poco::Util::AbstractConfiguration& config);

// render.encoder (auto, the default, libx264, h264_v4l2m2m or libopenh264),
// render.quality (0, the best, to 51; 23 unless set) and
// timelapse.daily-render (false unless set), with timelapse.path.
Studio::Config::Renders renders(const Poco::Util::AbstractConfiguration& config);

// timelapse.path, empty for the working directory; a directory given
// without its trailing "/" gets one.
std::string timelapsePath(const Poco::Util::AbstractConfiguration& config);

// timelapse.videos ("all", the default, or "latest") and storage.min-free
// (a share such as "5%", the default, or a size such as "500MB" or "2GB",
// in units of 1024).
Timer::Storage storage(const Poco::Util::AbstractConfiguration& config);

// What is kept: motion.keep-days, timelapse.keep-pictures-days,
// timelapse.keep-days and picture.keep-days (days above 0, up to 36500;
// unset: no limit), motion.keep-size and timelapse.keep-size (a share of
// the filesystem such as "80%" or a size such as "20GB", above 0; unset: no
// limit), motion.loop (true unless set) and storage.sweep-seconds (1 to
// 86400, 60 unless set).
Retention::Config retention(const Poco::Util::AbstractConfiguration& config);

// timelapse.schedule, when set.
std::optional<TimelapseSchedule> timelapseSchedule(const Poco::Util::AbstractConfiguration& config);

// The motion.* keys: motion.fps (1 to 30), motion.threshold (0 to 255),
// motion.min-area and motion.light-change (percent, above 0 up to 100, the
// second above the first), motion.frames (1 to 100), motion.gap (seconds,
// above 0 up to 3600), motion.pre and motion.post (seconds, 0 to 60),
// motion.path (a trailing "/" added; empty: the working directory),
// motion.on-event (its program must be found and executable) and
// motion.enable (true or false). Unknown keys are refused (see checkKeys).
Timer::MotionConfig motion(const Poco::Util::AbstractConfiguration& config);

// The upload.* keys, nothing when upload.remote is unset or empty:
// upload.remote (an rclone remote and path, not starting with "-"; rclone
// must be found in PATH),
// upload.config (a file that can be read; unset: rclone's own default),
// upload.kinds (events, pictures, videos and shots, separated by commas or
// blanks; all of them unless set), upload.bandwidth (rclone's --bwlimit: a
// rate such as 512k, 1.5M or 10M:1M for up and down, or off) and
// upload.then (keep, the default, or delete). Bad values are refused
// whether or not upload.remote is set.
std::optional<Upload::Config> upload(const Poco::Util::AbstractConfiguration& config);

// motion.enable, false when unset.
bool motionEnabled(const Poco::Util::AbstractConfiguration& config);
// http.enable, http.address, http.port, http.user, http.password,
// http.max-clients, http.max-clients-per-address, http.request-timeout,
// http.hosts (names separated by commas or spaces) and http.stream-fps. An address other than a loopback
// one is refused without a password.
Web::Settings web(const Poco::Util::AbstractConfiguration& config);

// The mqtt.* keys: mqtt.host (empty or unset: no MQTT), mqtt.port (1 to
// 65535), mqtt.username, mqtt.password, mqtt.tls and mqtt.ca-file (a file
// that can be read), mqtt.client-id (lumivex-<host name>), mqtt.topic
// (lumivex/<host name>), mqtt.discovery (true), mqtt.discovery-prefix
// (homeassistant) and mqtt.commands (false unless set); and
// http.public-url, the web interface as the hub reaches it (an absolute
// http(s) address with a host, without a login). Unknown keys
// are refused (see checkKeys).
Mqtt::Settings mqtt(const Poco::Util::AbstractConfiguration& config);
} // namespace Settings
