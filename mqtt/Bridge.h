#pragma once

#include "mqtt/Connection.h"
#include "mqtt/Settings.h"
#include "render/RenderQueue.h"

#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class Board;
class Studio;

namespace Poco
{
class Logger;
}

namespace Mqtt
{
// The program on an MQTT broker, for home-automation hubs: the running
// work's state as retained messages, its events, commands, and Home
// Assistant's discovery messages. A front end like the shell and the web
// interface: it calls the Studio's operations and holds no logic of its own.
//
// Topics, under settings.topic:
//   availability        "online", or "offline" (also the last will)
//   camera              {"state": "open"|"lost"|"closed", "fps": n}
//   motion/watch        "ON" or "OFF": the watch is on
//   motion              "ON" while an event runs, else "OFF"
//   motion/events       events so far
//   motion/picture      the JPEG of the last event
//   timelapses          [{number, name, schedule, taken, missed, lastVideo, freeSpace, ...}]
//   free-space          MiB free where pictures and videos go
//   links               {"snapshot": url, "stream": url} when the public URL is known
//   event               one JSON message a thing that happened, not retained:
//                       among them {"event": "render", ...its record} when a
//                       film is queued, at each tenth of its frames, and as
//                       it ends (with its url once done)
//   set/picture, set/motion, set/timelapse/start, set/timelapse/stop,
//   set/render (a film, as POST /api/renders takes it): commands
//   result              each command's outcome, not retained
//
// Commands run only with settings.commands, never from a retained message,
// and only when their payload is small; pictures asked for while one waits
// are taken once, other commands queue up to maxQueued. Home Assistant's
// birth message (<discovery prefix>/status "online") makes discovery and
// the state be sent again.
//
// State is read from the Studio a few times a second and published only
// when it changed, so an idle program sends nothing but keep-alives.
class Bridge
{
public:
    struct Places
    {
        std::string picturePrefix; // where pictures taken by command go
        std::string timelapsePath; // where timelapses started by command go
        std::string version;       // for the device in discovery
    };

    // Starts the connection in the background: a broker that is down, or
    // refuses, stops nothing. Throws Poco::IOException when the client
    // cannot be set up.
    Bridge(Settings settings, Board& board, Places places, Poco::Logger& logger);
    // Says "offline" and disconnects.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    static constexpr std::chrono::milliseconds pollInterval{100};
    // Commands other than pictures waiting to run; more are refused.
    static constexpr std::size_t maxQueued = 16;

    // The device's id in discovery, from the topic: letters, digits and "-"
    // kept, any other byte as "_" and two hex digits, so that different
    // topics never make one device ("yard.cam" yard_2ecam, "yard_cam"
    // yard_5fcam).
    static std::string nodeId(const std::string& text);
    // The device id that discovery used before: the client id with every
    // byte but letters, digits and "-" as "_".
    static std::string legacyNodeId(const std::string& clientId);
    // An entity id Home Assistant accepts: lower case, runs of anything
    // else as one "_".
    static std::string entityId(const std::string& text);
    // The path percent-encoded: spaces and the like as %20..., "/" kept.
    static std::string encodePath(const std::string& path);
    static constexpr std::chrono::seconds freeSpaceInterval{30};

private:
    // A discovery configuration retained under legacyNodeId().
    bool isLegacyConfig(const std::string& topic) const;
    void run();
    void onConnected();
    void publishDiscovery();
    // Reads the Studio; publishes what changed (all of it with force) and
    // the events that the change means.
    void refresh(bool force);
    void retain(const std::string& subtopic, const std::string& payload, bool force);
    void event(const std::string& json);
    // Takes in a message: the hub's birth, or a command queued (retained,
    // oversized and queue-full ones refused with a log line).
    void admit(Connection::Message message);
    void runCommands();
    void command(const Connection::Message& message);
    std::string topic(const std::string& subtopic) const { return _settings.topic + "/" + subtopic; }
    std::string url(const std::string& path) const;

    const Settings _settings;
    Studio& _studio;
    const Places _places;
    Poco::Logger& _logger;
    Connection _connection;
    std::map<std::string, std::string> _published; // retained topic -> payload last sent

    // What the last refresh saw, to tell events from state.
    bool _seen = false;
    std::string _cameraKind;
    double _fps = 0;
    bool _inEvent = false;
    std::optional<Poco::Timestamp> _lastEventFirst;
    std::map<int, std::string> _lastVideos; // timelapse number -> its last video
    std::optional<std::chrono::steady_clock::time_point> _freeSpaceAt;
    bool _freeSpaceKnown = false;
    std::uint64_t _freeSpace = 0; // MiB, as last published

    std::map<int, std::uint64_t> _timelapseSpace; // timelapse number -> MiB as last published
    // Render id -> its state and the tenth of its frames done, as last told.
    std::map<std::uint64_t, std::pair<Render::State, int>> _renders;

    std::deque<Connection::Message> _queue;
    bool _pictureWanted = false;
    bool _hubStarted = false;      // Home Assistant's birth message came
    bool _legacyTakenBack = false; // said once
    std::size_t _refused = 0;      // commands refused for a full queue, not logged yet
    std::chrono::steady_clock::time_point _lastRefusedLog;

    std::atomic<bool> _stop{false};
    std::thread _thread;
};
} // namespace Mqtt
