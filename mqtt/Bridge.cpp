#include "mqtt/Bridge.h"

#include "core/Board.h"
#include "core/Numbers.h"
#include "core/RenderJson.h"
#include "core/StorageJson.h"
#include "core/Studio.h"
#include "core/TimelapseSchedule.h"
#include "mqtt/Messages.h"
#include "timer/StorageGuard.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include <unistd.h>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace Mqtt
{
namespace
{
// The last event's picture is sent whole; a larger file than this is not a
// picture of ours.
constexpr std::streamsize maxPictureBytes = 16 * 1024 * 1024;

std::string json(const Poco::Dynamic::Var& value)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(value, out);
    return out.str();
}

std::string isoTime(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::ISO8601_FORMAT);
}

std::string fileName(const std::string& path)
{
    return path.empty() ? "" : Poco::Path(path).getFileName();
}

std::string readPicture(const std::string& path)
{
    try
    {
        Poco::FileInputStream in(path);
        std::string bytes(static_cast<std::size_t>(maxPictureBytes), '\0');
        in.read(bytes.data(), maxPictureBytes);
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    }
    catch (const Poco::Exception&)
    {
        return "";
    }
}

// Text for one log line: printable ASCII as it is, every other byte (a
// newline that would forge a line of its own, say) as \xNN.
std::string printable(const std::string& text)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            out += c;
        else
            out += std::string("\\x") + hex[byte >> 4] + hex[byte & 15];
    }
    return out;
}

// A command's payload as the JSON object it must be.
Object::Ptr jsonObject(const std::string& payload)
{
    Poco::Dynamic::Var body;
    try
    {
        body = Poco::JSON::Parser().parse(payload);
    }
    catch (const Poco::Exception& exc)
    {
        throw Poco::InvalidArgumentException(Messages::badJson + exc.message());
    }
    const Object::Ptr object = body.type() == typeid(Object::Ptr) ? body.extract<Object::Ptr>() : nullptr;
    if (!object)
        throw Poco::InvalidArgumentException(Messages::notAnObject);
    return object;
}

// Free space moves with every file anyone writes: a new figure is shown
// only when it moved by half a percent.
bool movedEnough(std::uint64_t before, std::uint64_t now)
{
    const std::uint64_t moved = now > before ? now - before : before - now;
    return moved > std::max<std::uint64_t>(before / 200, 1);
}
} // namespace

std::string Bridge::nodeId(const std::string& text)
{
    // Letters, digits and "-" as they are, every other byte as "_" and two
    // hex digits, so that two topics never give one id: "yard.cam" is
    // yard_2ecam, "yard_cam" yard_5fcam.
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) && byte < 0x80)
            id += c;
        else if (c == '-')
            id += c;
        else
            id += std::string("_") + hex[byte >> 4] + hex[byte & 15];
    }
    return id;
}

std::string Bridge::entityId(const std::string& text)
{
    // Home Assistant's entity ids: lower-case letters, digits and single
    // "_" between them.
    std::string id;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) && byte < 0x80)
            id += static_cast<char>(std::tolower(byte));
        else if (!id.empty() && id.back() != '_')
            id += '_';
    }
    while (!id.empty() && id.back() == '_')
        id.pop_back();
    return id;
}

std::string Bridge::encodePath(const std::string& path)
{
    std::string encoded;
    // "/" stays, so that the path keeps its parts.
    Poco::URI::encode(path, "?#;+&=:@", encoded);
    return encoded;
}

Bridge::Bridge(Settings settings, Board& board, Places places, Poco::Logger& logger)
    : _settings(std::move(settings)), _places(std::move(places)), _logger(logger),
      _connection(_settings, topic("availability"), "offline", logger)
{
    // Named cameras have a home of their own; the one camera of a
    // configuration without them works in the working directory, and is
    // published as it ever was.
    const bool named = !board.first().home().empty();
    for (std::size_t index = 0; index < board.size(); ++index)
    {
        Device device;
        device.studio = &board.at(index);
        device.index = index;
        const std::string& name = device.studio->name();
        if (!named)
        {
            device.roots = {_settings.topic};
            device.node = nodeId(_settings.topic);
        }
        else
        {
            if (name == "set")
                throw Poco::InvalidArgumentException(Messages::cameraNamedSet);
            device.roots = {topic(name)};
            // The first camera keeps the device of a single-camera set-up:
            // a hub's entities of it, their history and automations, stay.
            if (index == 0)
                device.roots.push_back(_settings.topic);
            device.node = index == 0 ? nodeId(_settings.topic) : nodeId(topic(name));
            device.urlBase = "/cameras/" + name;
            device.ownAvailability = true;
        }
        _devices.push_back(std::move(device));
    }
    _thread = std::thread([this] { run(); });
}

Bridge::~Bridge()
{
    _stop = true;
    _thread.join();
}

void Bridge::run()
{
    auto lastRefresh = std::chrono::steady_clock::now() - pollInterval;
    while (!_stop)
    {
        _connection.poll(pollInterval);
        if (_connection.takeNewConnection())
            onConnected();
        for (Connection::Message& message : _connection.takeMessages())
            admit(std::move(message));
        // Said at once, then at most once a minute with the count since:
        // a flood must not fill the log.
        _refused += _connection.takeDropped();
        const auto now = std::chrono::steady_clock::now();
        if (_refused > 0 && (_lastRefusedLog == std::chrono::steady_clock::time_point() ||
                             now - _lastRefusedLog >= std::chrono::minutes(1)))
        {
            _lastRefusedLog = now;
            _logger.warning(std::string(Messages::queueFull) + std::to_string(std::exchange(_refused, 0)) +
                            Messages::queueFullCount);
        }
        runCommands();
        if (const auto after = std::chrono::steady_clock::now(); after - lastRefresh >= pollInterval)
        {
            lastRefresh = after;
            refresh(false);
        }
    }
    // The cameras' own first: the board's goodbye waits until all is sent.
    if (_connection.connected())
        for (const Device& device : _devices)
            if (device.ownAvailability)
                _connection.publish(device.roots.front() + "/availability", "offline", true, 1);
    _connection.goodbye(topic("availability"), "offline");
}

std::string Bridge::url(const Device& device, const std::string& path) const
{
    const std::string encoded = encodePath(device.urlBase + path);
    return _settings.publicUrl.empty() ? encoded : _settings.publicUrl + encoded.substr(1);
}

std::string Bridge::legacyNodeId(const std::string& clientId)
{
    std::string id;
    for (const char c : clientId)
        id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return id;
}

bool Bridge::isLegacyConfig(const std::string& topic) const
{
    // <prefix>/<component>/<legacy id>/<object>/config
    const std::string start = _settings.discoveryPrefix + "/";
    const std::string middle = "/" + legacyNodeId(_settings.clientId) + "/";
    const std::string end = "/config";
    if (topic.size() < start.size() + middle.size() + end.size() + 2 ||
        topic.compare(0, start.size(), start) != 0 ||
        topic.compare(topic.size() - end.size(), end.size(), end) != 0)
        return false;
    const std::size_t found = topic.find(middle, start.size());
    return found != std::string::npos && found > start.size() && topic.find('/', start.size()) == found;
}

void Bridge::onConnected()
{
    _connection.publish(topic("availability"), "online", true, 1);
    for (const Device& device : _devices)
        for (const std::string& root : device.roots)
            _connection.subscribe(root + "/set/#");
    // Configurations that an earlier version retained under the device id
    // it made of the client id would stay on the hub as a second device
    // that is never available: whatever the broker still holds of them is
    // taken back, which needs no publishing where there is none.
    if (legacyNodeId(_settings.clientId) != nodeId(_settings.topic))
        _connection.subscribe(_settings.discoveryPrefix + "/+/" + legacyNodeId(_settings.clientId) +
                              "/+/config");
    // Home Assistant's birth message: it has started again and knows
    // nothing that was not retained.
    _connection.subscribe(_settings.discoveryPrefix + "/status");
    publishDiscovery();
    refresh(true);
}

void Bridge::admit(Connection::Message message)
{
    if (isLegacyConfig(message.topic))
    {
        if (message.retained && message.size > 0)
        {
            _connection.publish(message.topic, "", true);
            if (!std::exchange(_legacyTakenBack, true))
                _logger.information(Messages::legacyTakenBack);
        }
        return;
    }
    if (message.topic == _settings.discoveryPrefix + "/status")
    {
        // Once however many come: anyone may publish it.
        if (message.size == 6 && message.payload == "online")
            _hubStarted = true;
        return;
    }
    Device* device = nullptr;
    std::string root;
    for (Device& candidate : _devices)
        for (const std::string& candidateRoot : candidate.roots)
        {
            const std::string prefix = candidateRoot + "/set/";
            if (!device && message.topic.compare(0, prefix.size(), prefix) == 0)
            {
                device = &candidate;
                root = candidateRoot;
            }
        }
    if (!device)
        return;
    // A retained command would be carried out again at every start and
    // every reconnection, for whoever left it.
    if (message.retained)
    {
        _logger.warning(std::string(Messages::retainedIgnored) + printable(message.topic) +
                        Messages::retainedIgnoredWhy);
        return;
    }
    if (message.size > Connection::maxPayload)
    {
        _logger.warning(std::string(Messages::tooLarge) + std::to_string(message.size) +
                        Messages::tooLargeBytes + printable(message.topic) + Messages::tooLargeStart +
                        printable(message.payload));
        return;
    }
    const std::string name = message.topic.substr(root.size() + 5);
    // Pictures asked for while one waits are answered by that one, so that
    // a flood of them delays the other commands by one picture at most.
    if (name == "picture")
    {
        if (std::find(device->pictureFor.begin(), device->pictureFor.end(), root) == device->pictureFor.end())
            device->pictureFor.push_back(root);
        return;
    }
    if (_queue.size() >= maxQueued)
    {
        ++_refused;
        return;
    }
    _queue.push_back({device->index, root, name, std::move(message.payload)});
}

void Bridge::runCommands()
{
    if (std::exchange(_hubStarted, false))
    {
        publishDiscovery();
        refresh(true);
    }
    while (!_queue.empty() && !_stop)
    {
        const Pending pending = std::move(_queue.front());
        _queue.pop_front();
        command(_devices[pending.device], {pending.root}, pending.name, pending.payload);
    }
    for (Device& device : _devices)
        if (!device.pictureFor.empty() && !_stop)
        {
            const std::vector<std::string> roots = std::exchange(device.pictureFor, {});
            command(device, roots, "picture", "");
        }
}

void Bridge::retainAt(const std::string& topic, const std::string& payload, bool force)
{
    auto found = _published.find(topic);
    if (!force && found != _published.end() && found->second == payload)
        return;
    _published[topic] = payload;
    _connection.publish(topic, payload, true);
}

void Bridge::retain(const Device& device, const std::string& subtopic, const std::string& payload, bool force)
{
    for (const std::string& root : device.roots)
        retainAt(root + "/" + subtopic, payload, force);
}

void Bridge::event(const Device& device, const std::string& text)
{
    for (const std::string& root : device.roots)
        _connection.publish(root + "/event", text, false);
}

void Bridge::refresh(bool force)
{
    for (Device& device : _devices)
        refresh(device, force);
}

void Bridge::refresh(Device& device, bool force)
{
    Studio& studio = *device.studio;
    // The camera: its state, and its rate only when it moved by a tenth (and
    // at least a frame a second), so that the jitter of the measured rate
    // sends nothing.
    const Camera::FeedState camera = studio.cameraState();
    const std::string kind = Camera::FeedState::name(camera.kind);
    const double fps = camera.kind == Camera::FeedState::Kind::Open ? std::round(camera.fps) : 0;
    if (device.seen && kind != device.cameraKind)
    {
        Object lost;
        if (kind == "lost")
        {
            lost.set("event", "camera-lost");
            lost.set("reason", camera.reason);
            event(device, json(lost));
        }
        else if (kind == "open" && device.cameraKind == "lost")
        {
            lost.set("event", "camera-back");
            event(device, json(lost));
        }
    }
    if (!device.seen || kind != device.cameraKind ||
        std::fabs(fps - device.fps) >= std::max(1.0, device.fps / 10))
    {
        device.cameraKind = kind;
        device.fps = fps;
    }
    Object cameraState;
    cameraState.set("state", device.cameraKind);
    cameraState.set("fps", static_cast<int>(device.fps));
    if (camera.kind == Camera::FeedState::Kind::Lost)
        cameraState.set("reason", camera.reason);
    retain(device, "camera", json(cameraState), force);
    // A lost camera's entities are unavailable, while the program and the
    // other cameras go on.
    if (device.ownAvailability)
        retainAt(device.roots.front() + "/availability",
                 camera.kind == Camera::FeedState::Kind::Lost ? "offline" : "online", force);

    // The motion watch.
    const Studio::MotionInfo motion = studio.motion();
    if (device.seen && motion.inEvent && !device.inEvent)
    {
        Object start;
        start.set("event", "motion-start");
        start.set("time", isoTime(Poco::Timestamp()));
        event(device, json(start));
    }
    device.inEvent = motion.inEvent;
    retain(device, "motion/watch", motion.on ? "ON" : "OFF", force);
    retain(device, "motion", motion.inEvent ? "ON" : "OFF", force);
    retain(device, "motion/events", std::to_string(motion.events), force);
    const bool newEvent =
        motion.last && (!device.lastEventFirst || *device.lastEventFirst != motion.last->first);
    if (motion.last && (newEvent || force))
    {
        const Timer::MotionWatch::Event& last = *motion.last;
        if (newEvent && device.seen)
        {
            Object end;
            end.set("event", "motion-end");
            end.set("first", isoTime(last.first));
            end.set("last", isoTime(last.last));
            end.set("seconds", static_cast<double>(last.last - last.first) / 1e6);
            end.set("largest", last.largest);
            end.set("picture", last.picture.empty()
                                   ? Poco::Dynamic::Var()
                                   : Poco::Dynamic::Var(url(device, "/motion/" + fileName(last.picture))));
            end.set("clip", last.clip.empty()
                                ? Poco::Dynamic::Var()
                                : Poco::Dynamic::Var(url(device, "/motion/" + fileName(last.clip))));
            if (!last.error.empty())
                end.set("error", last.error);
            event(device, json(end));
        }
        if (!last.picture.empty())
        {
            const std::string picture = readPicture(last.picture);
            if (!picture.empty())
                retain(device, "motion/picture", picture, true);
        }
        device.lastEventFirst = last.first;
    }

    // The timelapses, and a video made by one of them.
    Array timelapses;
    std::map<int, std::string> lastVideos;
    for (const Studio::TimelapseInfo& info : studio.timelapses())
    {
        Object schedule;
        schedule.set("start", info.schedule.start);
        schedule.set("intervalSnap", info.schedule.intervalSnap);
        schedule.set("intervalCreate", info.schedule.intervalCreate);
        schedule.set("fps", info.schedule.fps);
        Object timelapse;
        timelapse.set("number", info.number);
        timelapse.set("name", info.name);
        timelapse.set("schedule", schedule);
        timelapse.set("taken", info.progress.taken);
        timelapse.set("missed", info.progress.failed);
        timelapse.set("lastVideo", fileName(info.progress.lastVideo));
        timelapse.set("lastError", info.progress.lastError);
        if (info.space)
        {
            const std::uint64_t mib = info.space->available / (1024 * 1024);
            const auto before = device.timelapseSpace.find(info.number);
            if (before == device.timelapseSpace.end() || movedEnough(before->second, mib))
                device.timelapseSpace[info.number] = mib;
            timelapse.set("freeSpace", static_cast<Poco::UInt64>(device.timelapseSpace[info.number]));
        }
        timelapses.add(timelapse);

        const std::string video = fileName(info.progress.lastVideo);
        lastVideos[info.number] = video;
        const auto before = device.lastVideos.find(info.number);
        if (device.seen && !video.empty() && (before == device.lastVideos.end() || before->second != video))
        {
            Object made;
            made.set("event", "video");
            made.set("timelapse", info.number);
            made.set("name", video);
            made.set("url", url(device, "/videos/" + video));
            event(device, json(made));
        }
    }
    for (auto at = device.timelapseSpace.begin(); at != device.timelapseSpace.end();)
        at = lastVideos.count(at->first) ? std::next(at) : device.timelapseSpace.erase(at);
    device.lastVideos = std::move(lastVideos);
    retain(device, "timelapses", json(timelapses), force);

    // Films: an event as each is queued, at each tenth of its frames and as
    // it ends; a few a film, whatever its length.
    std::map<std::uint64_t, std::pair<Render::State, int>> renders;
    for (const Render::Record& record : studio.renders())
    {
        const int tenth = record.framesTotal > 0 ? record.framesDone * 10 / record.framesTotal : 0;
        renders[record.id] = {record.state, tenth};
        const auto before = device.renders.find(record.id);
        if (!device.seen || (before != device.renders.end() && before->second == renders[record.id]))
            continue;
        Object::Ptr told = RenderJson::record(record, studio.renderFolderOf(record));
        told->set("event", "render");
        if (record.state == Render::State::done)
            told->set("url", url(device, RenderJson::filmUrl(record)));
        event(device, json(told));
    }
    device.renders = std::move(renders);

    // Free space, now and then, and only when it moved by half a percent: it
    // moves with every file anyone writes.
    const auto now = std::chrono::steady_clock::now();
    if (force || !device.freeSpaceAt || now - *device.freeSpaceAt >= freeSpaceInterval)
    {
        device.freeSpaceAt = now;
        try
        {
            const std::string dir = studio.timelapsePath().empty() ? "." : studio.timelapsePath();
            const std::uint64_t mib = Timer::DiskSpace::system()->query(dir).available / (1024 * 1024);
            if (!device.freeSpaceKnown || movedEnough(device.freeSpace, mib))
                device.freeSpace = mib;
            device.freeSpaceKnown = true;
        }
        catch (const Poco::Exception&)
        {
            device.freeSpaceKnown = false;
        }
    }
    if (device.freeSpaceKnown)
        retain(device, "free-space", std::to_string(device.freeSpace), force);

    // What each kind of media takes, what retention removed and the copies'
    // queue: it moves with each sweep and each copy made.
    Object storage;
    storage.set("retention", StorageJson::retention(studio.retentionStatus()));
    storage.set("uploads", StorageJson::uploads(studio.uploads()));
    retain(device, "storage", json(storage), force);

    if (!_settings.publicUrl.empty())
    {
        Object links;
        links.set("snapshot", url(device, "/snapshot.jpg"));
        links.set("stream", url(device, "/stream.mjpg"));
        links.set("page", _settings.publicUrl);
        retain(device, "links", json(links), force);
    }
    device.seen = true;
}

void Bridge::command(Device& device, const std::vector<std::string>& answerRoots, const std::string& name,
                     const std::string& payload)
{
    Studio& studio = *device.studio;
    Object result;
    result.set("command", name);
    try
    {
        if (!_settings.commands)
            throw Poco::NoPermissionException(Messages::commandsOff);
        if (name == "picture")
        {
            const std::string picture = fileName(studio.takePicture(studio.home()));
            result.set("name", picture);
            result.set("url", url(device, "/pictures/" + picture));
        }
        else if (name == "motion")
        {
            const std::string word = Poco::toUpper(Poco::trim(payload));
            if (word != "ON" && word != "OFF")
                throw Poco::InvalidArgumentException(Messages::notOnOff + payload);
            result.set("changed", word == "ON" ? studio.startMotion() : studio.stopMotion());
        }
        else if (name == "timelapse/start")
        {
            const Object::Ptr object = jsonObject(payload);
            // A folder of its own, as the API gives one: its videos hold its
            // own pictures, not those of the shell's timelapses.
            const Studio::NewTimelapse started =
                studio.startTimelapseUnder(studio.timelapsePath(), TimelapseRequest::parse(*object));
            result.set("number", started.number);
            result.set("folder", started.folder);
        }
        else if (name == "timelapse/stop")
        {
            const Numbers::Whole whole = Numbers::readWhole(Poco::trim(payload));
            if (whole.kind != Numbers::Whole::Kind::Valid || whole.value < 1 ||
                whole.value > std::numeric_limits<int>::max())
                throw Poco::InvalidArgumentException(Messages::notATimelapseNumber + payload);
            const int number = static_cast<int>(whole.value);
            try
            {
                studio.stopTimelapse(number);
            }
            catch (const Poco::NotFoundException&)
            {
                throw Poco::NotFoundException(Messages::noTimelapse + std::to_string(number));
            }
            result.set("stopped", number);
        }
        else if (name == "render")
        {
            const Object::Ptr object = jsonObject(payload);
            const Render::Record record = studio.startRender(RenderJson::ask(*object));
            result.set("id", record.id);
            result.set("name", Poco::Path(record.request.output).getFileName());
        }
        else
            throw Poco::NotFoundException(Messages::unknownCommand + name);
        result.set("ok", true);
    }
    catch (const Poco::Exception& exc)
    {
        result.set("ok", false);
        result.set("error", exc.message().empty() ? exc.displayText() : exc.message());
        _logger.warning(std::string(Messages::commandFailed) +
                        (device.ownAvailability ? studio.name() + " " : "") + name + ": " +
                        result.getValue<std::string>("error"));
    }
    for (const std::string& root : answerRoots)
        _connection.publish(root + "/result", json(result), false);
    // The change shows at once, not at the next look.
    refresh(device, false);
}

void Bridge::publishDiscovery()
{
    for (const Device& device : _devices)
        publishDiscovery(device);
}

void Bridge::publishDiscovery(const Device& device)
{
    // The device is named by its topic, which every hub sees anyway: the
    // client id is not published, since whoever knows it can take the
    // session over.
    const std::string& node = device.node;
    const std::string& root = device.roots.front();
    const auto at = [&](const std::string& subtopic) { return root + "/" + subtopic; };
    Object identity;
    Array identifiers;
    identifiers.add(node);
    identity.set("identifiers", identifiers);
    identity.set("name", "Lumivex " + root);
    identity.set("manufacturer", "Lumivex");
    identity.set("model", "Webcam");
    identity.set("sw_version", _places.version);
    if (!_settings.publicUrl.empty())
        identity.set("configuration_url", _settings.publicUrl);

    const auto remove = [&](const std::string& component, const std::string& object)
    {
        // An empty retained config removes an entity offered before.
        _connection.publish(
            _settings.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config", "", true);
    };
    // With discovery off, what an earlier start offered is taken back.
    // boardOnly: available with the board, so that it can say the camera
    // is lost.
    const auto publish =
        [&](const std::string& component, const std::string& object, Object config, bool boardOnly = false)
    {
        if (!_settings.discovery)
        {
            remove(component, object);
            return;
        }
        config.set("unique_id", node + "_" + object);
        config.set("default_entity_id", component + "." + entityId(node + "_" + object));
        if (device.ownAvailability && !boardOnly)
        {
            Array availability;
            for (const std::string& topic : {topic("availability"), at("availability")})
            {
                Object one;
                one.set("topic", topic);
                availability.add(one);
            }
            config.set("availability", availability);
            config.set("availability_mode", "all");
        }
        else
            config.set("availability_topic", topic("availability"));
        config.set("device", identity);
        _connection.publish(_settings.discoveryPrefix + "/" + component + "/" + node + "/" + object +
                                "/config",
                            json(config), true);
    };

    Object camera;
    camera.set("name", "Last motion");
    camera.set("topic", at("motion/picture"));
    if (!_settings.publicUrl.empty())
        camera.set("json_attributes_topic", at("links"));
    publish("camera", "camera", camera);

    Object motion;
    motion.set("name", "Motion");
    motion.set("device_class", "motion");
    motion.set("state_topic", at("motion"));
    motion.set("payload_on", "ON");
    motion.set("payload_off", "OFF");
    publish("binary_sensor", "motion", motion);

    Object cameraState;
    cameraState.set("name", "Camera");
    cameraState.set("state_topic", at("camera"));
    cameraState.set("value_template", "{{ value_json.state }}");
    cameraState.set("json_attributes_topic", at("camera"));
    cameraState.set("icon", "mdi:cctv");
    publish("sensor", "camera_state", cameraState, true);

    Object events;
    events.set("name", "Motion events");
    events.set("state_topic", at("motion/events"));
    events.set("state_class", "total_increasing");
    publish("sensor", "motion_events", events);

    Object freeSpace;
    freeSpace.set("name", "Free space");
    freeSpace.set("state_topic", at("free-space"));
    freeSpace.set("unit_of_measurement", "MiB");
    freeSpace.set("device_class", "data_size");
    publish("sensor", "free_space", freeSpace);

    // The whole of storage as attributes of the motion events' space, the
    // media that grow without end.
    Object mediaSpace;
    mediaSpace.set("name", "Motion events space");
    mediaSpace.set("state_topic", at("storage"));
    mediaSpace.set("value_template", "{{ (value_json.retention.motionEvents.bytes / 1048576) | round(1) }}");
    mediaSpace.set("json_attributes_topic", at("storage"));
    mediaSpace.set("unit_of_measurement", "MiB");
    mediaSpace.set("device_class", "data_size");
    publish("sensor", "motion_events_space", mediaSpace);
    // The copies are one queue for the board: shown once, with the first
    // camera.
    if (device.studio->uploads() && device.index == 0)
    {
        Object queue;
        queue.set("name", "Upload queue");
        queue.set("state_topic", at("storage"));
        queue.set("value_template", "{{ value_json.uploads.items }}");
        queue.set("json_attributes_topic", at("storage"));
        queue.set("json_attributes_template", "{{ value_json.uploads | tojson }}");
        queue.set("icon", "mdi:cloud-upload");
        publish("sensor", "upload_queue", queue);
    }
    else
        remove("sensor", "upload_queue");

    if (_settings.commands)
    {
        Object watch;
        watch.set("name", "Motion watch");
        watch.set("state_topic", at("motion/watch"));
        watch.set("command_topic", at("set/motion"));
        watch.set("payload_on", "ON");
        watch.set("payload_off", "OFF");
        publish("switch", "motion_watch", watch);

        Object picture;
        picture.set("name", "Take a picture");
        picture.set("command_topic", at("set/picture"));
        picture.set("payload_press", "PRESS");
        publish("button", "picture", picture);
    }
    else
    {
        remove("switch", "motion_watch");
        remove("button", "picture");
    }
}
} // namespace Mqtt
