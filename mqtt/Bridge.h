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
#include <vector>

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
// interface: it calls the Studios' operations and holds no logic of its own.
//
// Topics, under a camera's root:
//   camera              {"state": "open"|"lost"|"closed", "fps": n}
//   motion/watch        "ON" or "OFF": the watch is on
//   motion              "ON" while an event runs, else "OFF"
//   motion/events       events so far
//   motion/picture      the JPEG of the last event
//   timelapses          [{number, name, schedule, taken, missed, lastVideo, freeSpace, ...}]
//   free-space          MiB free where its timelapses go
//   links               {"snapshot": url, "stream": url} when the public URL is known
//   event               one JSON message a thing that happened, not retained:
//                       among them {"event": "render", ...its record} when a
//                       film is queued, at each tenth of its frames, and as
//                       it ends (with its url once done)
//   set/picture, set/motion, set/timelapse/start, set/timelapse/stop,
//   set/render (a film, as POST /api/renders takes it): commands
//   result              each command's outcome, not retained
// and under settings.topic, the board's:
//   availability        "online", or "offline" (also the last will)
//
// A single camera (no cameras listed) has settings.topic as its root and one
// device, as ever. Named cameras each have "<topic>/<name>" as their root,
// with an availability of their own there ("offline" while the camera is
// lost), and a device each; the first camera is also published under
// settings.topic and takes commands there, and keeps the device of a
// single-camera set-up, so that a hub's entities of it stay.
//
// Commands run only with settings.commands, never from a retained message,
// and only when their payload is small; pictures asked for while one waits
// are taken once, other commands queue up to maxQueued. Home Assistant's
// birth message (<discovery prefix>/status "online") makes discovery and
// the state be sent again.
//
// State is read from the Studios a few times a second and published only
// when it changed, so an idle program sends nothing but keep-alives.
class Bridge
{
public:
    // Pictures taken by command go to each camera's home, timelapses
    // started by command under its timelapse path.
    struct Places
    {
        std::string version; // for the devices in discovery
    };

    // Starts the connection in the background: a broker that is down, or
    // refuses, stops nothing. Throws Poco::IOException when the client
    // cannot be set up, and Poco::InvalidArgumentException for a camera
    // named "set", whose topics would be the first camera's commands.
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
    // One camera: one device, and what its last refresh saw, to tell events
    // from state.
    struct Device
    {
        Studio* studio = nullptr;
        std::size_t index = 0;
        // Where it is published: its own root first ("<topic>/<name>", or
        // the topic itself for a single camera), then settings.topic for
        // the first of named cameras.
        std::vector<std::string> roots;
        std::string node;             // the device id in discovery
        std::string urlBase;          // its addresses on the web interface: "" or "/cameras/<name>"
        bool ownAvailability = false; // "<root>/availability" besides the board's

        bool seen = false;
        std::string cameraKind;
        double fps = 0;
        bool inEvent = false;
        std::optional<Poco::Timestamp> lastEventFirst;
        std::map<int, std::string> lastVideos; // timelapse number -> its last video
        std::optional<std::chrono::steady_clock::time_point> freeSpaceAt;
        bool freeSpaceKnown = false;
        std::uint64_t freeSpace = 0;                 // MiB, as last published
        std::map<int, std::uint64_t> timelapseSpace; // timelapse number -> MiB as last published
        // Render id -> its state and the tenth of its frames done, as last told.
        std::map<std::uint64_t, std::pair<Render::State, int>> renders;
        std::vector<std::string> pictureFor; // roots a picture was asked for on, while one waits
    };
    // A command waiting to run.
    struct Pending
    {
        std::size_t device = 0;
        std::string root; // where it came, and where it is answered
        std::string name; // "picture", "timelapse/start", ...
        std::string payload;
    };

    // A discovery configuration retained under legacyNodeId().
    bool isLegacyConfig(const std::string& topic) const;
    void run();
    void onConnected();
    void publishDiscovery();
    void publishDiscovery(const Device& device);
    // Reads each Studio; publishes what changed (all of it with force) and
    // the events that the change means.
    void refresh(bool force);
    void refresh(Device& device, bool force);
    // Under each of the device's roots.
    void retain(const Device& device, const std::string& subtopic, const std::string& payload, bool force);
    void retainAt(const std::string& topic, const std::string& payload, bool force);
    void event(const Device& device, const std::string& json);
    // Takes in a message: the hub's birth, or a command queued (retained,
    // oversized and queue-full ones refused with a log line).
    void admit(Connection::Message message);
    void runCommands();
    // Runs a command for the device and answers it on each root given.
    void command(Device& device, const std::vector<std::string>& answerRoots, const std::string& name,
                 const std::string& payload);
    std::string topic(const std::string& subtopic) const { return _settings.topic + "/" + subtopic; }
    std::string url(const Device& device, const std::string& path) const;

    const Settings _settings;
    const Places _places;
    Poco::Logger& _logger;
    Connection _connection;
    std::vector<Device> _devices;                  // in the board's order
    std::map<std::string, std::string> _published; // retained topic -> payload last sent

    std::deque<Pending> _queue;
    bool _hubStarted = false;      // Home Assistant's birth message came
    bool _legacyTakenBack = false; // said once
    std::size_t _refused = 0;      // commands refused for a full queue, not logged yet
    std::chrono::steady_clock::time_point _lastRefusedLog;

    std::atomic<bool> _stop{false};
    std::thread _thread;
};
} // namespace Mqtt
