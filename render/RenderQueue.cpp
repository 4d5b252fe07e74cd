#include "render/RenderQueue.h"

#include "render/Messages.h"
#include "render/Mp4Renderer.h"
#include "timer/PictureFiles.h"
#include "timer/StaleTemporaries.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include <chrono>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Render
{
namespace
{
const char* kindName(Selection::Kind kind)
{
    switch (kind)
    {
    case Selection::Kind::everyNth:
        return "nth";
    case Selection::Kind::fitLength:
        return "length";
    case Selection::Kind::every:
        break;
    }
    return "every";
}

std::string toJson(const Request& request)
{
    Poco::JSON::Object object;
    object.set("folder", request.span.folder);
    object.set("from", request.span.from);
    object.set("to", request.span.to);
    object.set("pick", std::string(kindName(request.selection.kind)));
    object.set("n", request.selection.n);
    object.set("seconds", request.selection.seconds);
    object.set("output", request.output);
    object.set("fps", request.fps);
    object.set("width", request.width);
    object.set("quality", request.quality);
    object.set("encoder", request.encoder);
    std::ostringstream text;
    object.stringify(text); // on one line: strings have their newlines escaped
    return text.str();
}

// A request from its journal line; what cannot be read stays at its default,
// since the record is only listed, never run again.
Request fromJson(const std::string& text)
{
    Request request;
    try
    {
        const auto object = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        request.span.folder = object->optValue<std::string>("folder", "");
        request.span.from = object->optValue<std::string>("from", "");
        request.span.to = object->optValue<std::string>("to", "");
        const std::string pick = object->optValue<std::string>("pick", "every");
        request.selection.kind = pick == "nth"      ? Selection::Kind::everyNth
                                 : pick == "length" ? Selection::Kind::fitLength
                                                    : Selection::Kind::every;
        request.selection.n = object->optValue<int>("n", 1);
        request.selection.seconds = object->optValue<double>("seconds", 0);
        request.output = object->optValue<std::string>("output", "");
        request.fps = object->optValue<int>("fps", 24);
        request.selection.fps = request.fps;
        request.width = object->optValue<int>("width", 0);
        request.quality = object->optValue<int>("quality", 23);
        request.encoder = object->optValue<std::string>("encoder", "auto");
    }
    catch (const Poco::Exception&)
    {
    }
    return request;
}

State stateNamed(const std::string& name)
{
    if (name == "done")
        return State::done;
    if (name == "cancelled")
        return State::cancelled;
    return State::failed;
}

bool ended(State state)
{
    return state == State::done || state == State::failed || state == State::cancelled;
}

// The calling thread at the lowest CPU priority and in the idle I/O class:
// the camera's threads always go first, and the card serves a render only
// when nothing else asks. Both are per thread on Linux and inherited by the
// threads it starts (the encoder's). A kernel or an emulator that refuses
// leaves the render at normal priority, which only costs the camera time.
void yieldToCamera()
{
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, thread, 19);
    constexpr int whoProcess = 1; // IOPRIO_WHO_PROCESS: a thread's id
    constexpr int classIdle = 3;  // IOPRIO_CLASS_IDLE
    constexpr int classShift = 13;
    ::syscall(SYS_ioprio_set, whoProcess, static_cast<int>(thread), classIdle << classShift);
}

Mp4Renderer::Config rendererConfig(const Request& request, std::vector<std::string> pictures,
                                   const std::string& preset)
{
    Mp4Renderer::Config config;
    config.pictures = std::move(pictures);
    config.output = request.output;
    config.fps = request.fps;
    config.width = request.width;
    config.quality = request.quality;
    config.encoder = request.encoder;
    config.preset = preset;
    return config;
}

std::vector<std::string> picturesOf(const Request& request)
{
    Selection selection = request.selection;
    selection.fps = request.fps;
    return select(spanPictures(request.span), selection);
}
} // namespace

const char* nameOf(State state)
{
    switch (state)
    {
    case State::queued:
        return "queued";
    case State::running:
        return "running";
    case State::done:
        return "done";
    case State::failed:
        return "failed";
    case State::cancelled:
        return "cancelled";
    }
    return "failed";
}

RenderQueue::RenderQueue(Config config, Poco::Logger& logger)
    : _config(std::move(config)), _logger(logger), _journal(_config.journal)
{
    std::set<std::string> folders;
    for (const RenderJournal::Entry& entry : _journal.entries())
    {
        Record record;
        record.id = entry.id;
        record.request = fromJson(entry.request);
        record.state = stateNamed(entry.state);
        record.encoder = entry.encoder;
        record.reason = entry.reason;
        _records[record.id] = record;
        if (record.reason == Messages::notDone && !record.request.output.empty())
            folders.insert(Timer::directoryOf(record.request.output));
    }
    // A render the program did not finish may have left its temporary (a
    // kill, a power cut): gone before anything else is rendered there.
    Poco::LogStream log(_logger);
    for (const std::string& folder : folders)
        Timer::removeStaleTemporaries(folder, log.information());
    _thread = std::thread(&RenderQueue::run, this);
}

RenderQueue::~RenderQueue()
{
    stop();
}

Record RenderQueue::add(const Request& request)
{
    if (request.output.empty())
        throw Poco::InvalidArgumentException(Messages::filmNotWritten, "no output given");
    // Refused now, with its reason, rather than failing when its turn comes.
    Mp4Renderer(rendererConfig(request, picturesOf(request), _config.preset), _logger);
    Record record;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        record.id = _journal.add(toJson(request));
        record.request = request;
        _records[record.id] = record;
    }
    _wake.notify_all();
    tell(record.id);
    return record;
}

bool RenderQueue::cancel(std::uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _records.find(id);
        if (found == _records.end() || ended(found->second.state))
            return false;
        if (id == _running)
        {
            // The thread ends it at the next frame, and records the end.
            _cancel = true;
            return true;
        }
        // Under the lock that the thread takes a render with, so that it
        // never starts one cancelled.
        end(id, State::cancelled, Messages::cancelled);
    }
    tell(id);
    return true;
}

bool RenderQueue::remove(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _records.find(id);
    // One that stop() has ended may still be running out.
    if (found == _records.end() || !ended(found->second.state) || id == _running)
        return false;
    _records.erase(found);
    try
    {
        _journal.remove(id);
    }
    catch (const Poco::Exception& e)
    {
        _logger.error(e.displayText());
    }
    return true;
}

std::vector<Record> RenderQueue::records() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Record> all;
    for (const auto& entry : _records)
        all.push_back(entry.second);
    return all;
}

std::optional<Record> RenderQueue::record(std::uint64_t id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _records.find(id);
    if (found == _records.end())
        return std::nullopt;
    return found->second;
}

void RenderQueue::stop()
{
    std::vector<std::uint64_t> notDone;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_stopping)
        {
            // Listed as the next start will list them; the journal keeps
            // them without an end, which is what says so then.
            for (auto& entry : _records)
            {
                if (!ended(entry.second.state))
                {
                    entry.second.state = State::failed;
                    entry.second.reason = Messages::notDone;
                    entry.second.secondsLeft = -1;
                    notDone.push_back(entry.first);
                }
            }
        }
        _stopping = true;
        _cancel = true;
    }
    _wake.notify_all();
    for (const std::uint64_t id : notDone)
        tell(id);
    if (_thread.joinable())
        _thread.join();
}

void RenderQueue::run()
{
    yieldToCamera();
    for (;;)
    {
        std::uint64_t id = 0;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            for (;;)
            {
                if (_stopping)
                    return;
                for (const auto& entry : _records)
                {
                    if (entry.second.state == State::queued)
                    {
                        id = entry.first;
                        break;
                    }
                }
                if (id != 0)
                    break;
                _wake.wait(lock);
            }
            _running = id;
            _cancel = false;
            _records[id].state = State::running;
        }
        tell(id);
        render(id);
    }
}

void RenderQueue::render(std::uint64_t id)
{
    Request request;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        request = _records[id].request;
    }
    const auto started = std::chrono::steady_clock::now();
    try
    {
        Mp4Renderer renderer(rendererConfig(request, picturesOf(request), _config.preset), _logger);
        const auto progress = [&](int done, int total)
        {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                Record& record = _records[id];
                record.framesDone = done;
                record.framesTotal = total;
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
                record.secondsLeft = elapsed.count() / done * (total - done);
            }
            tell(id);
        };
        const auto encoderChosen = [&](const std::string& encoder)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _records[id].encoder = encoder;
        };
        const Mp4Renderer::Result result = renderer.render(_cancel, progress, encoderChosen);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _records[id].encoder = result.encoder;
            // Ended by stop(): left queued in the journal, as not done.
            if (result.cancelled && _stopping)
            {
                _running = 0;
                return;
            }
        }
        if (result.cancelled)
            finish(id, State::cancelled, Messages::cancelled);
        else
            finish(id, State::done, "");
    }
    catch (const Poco::Exception& e)
    {
        finish(id, State::failed, e.displayText());
    }
    catch (const std::exception& e)
    {
        finish(id, State::failed, e.what());
    }
}

void RenderQueue::finish(std::uint64_t id, State state, const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        end(id, state, reason);
    }
    tell(id);
}

void RenderQueue::end(std::uint64_t id, State state, const std::string& reason)
{
    Record& record = _records[id];
    record.state = state;
    record.reason = state == State::done ? "" : reason;
    record.secondsLeft = -1;
    if (_running == id)
        _running = 0;
    try
    {
        _journal.finish(id, nameOf(state), record.encoder, record.reason);
    }
    catch (const Poco::Exception& e)
    {
        _logger.error(e.displayText());
    }
}

void RenderQueue::tell(std::uint64_t id)
{
    if (!_config.changed)
        return;
    // One call at a time, each with the record as it is then: the states
    // told never go backwards, although add(), cancel(), stop() and the
    // thread tell from their own threads.
    std::lock_guard<std::recursive_mutex> telling(_telling);
    const std::optional<Record> now = record(id);
    if (now)
        _config.changed(*now);
}
} // namespace Render
