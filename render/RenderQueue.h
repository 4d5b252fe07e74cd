#pragma once

#include "render/FrameSelection.h"
#include "render/RenderJournal.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Poco
{
class Logger;
}

namespace Render
{
// A film asked for: which pictures, and how they are encoded (see
// Mp4Renderer::Config for the ranges).
struct Request
{
    Span span;
    Selection selection; // its fps is this request's fps
    std::string output;  // the MP4's path
    int fps = 24;
    int width = 0;
    int quality = 23;
    std::string encoder = "auto";
};

enum class State
{
    queued,
    running,
    done,
    failed,
    cancelled
};
// "queued", "running", "done", "failed", "cancelled"
const char* nameOf(State state);

struct Record
{
    std::uint64_t id = 0;
    Request request;
    State state = State::queued;
    int framesDone = 0;
    int framesTotal = 0;
    double secondsLeft = -1; // while running, once a frame is done; else -1
    std::string encoder;     // the one that encodes or encoded it
    std::string reason;      // why it failed
};

// Renders films one at a time, in the order asked, on a thread of its own
// at the lowest CPU priority (nice 19) and the idle I/O class, so that the
// camera's work never waits for a render: the encoder's own threads inherit
// both.
//
// Every render is recorded in a journal on disk (see RenderJournal) before
// add() returns, with how it ended, so the list survives a restart. A
// render queued or running when the program ends (stop(), a kill, a power
// cut) is listed at the next start as failed, "not done: the program
// ended", and not run again: the owner asks anew. The temporary such a
// render may have left (a kill) is removed at that start.
class RenderQueue
{
public:
    struct Config
    {
        std::string journal = ".render-journal";
        std::string preset = "veryfast"; // libx264's
        // Told of every change of a record (queued, running, each frame,
        // the end), one call at a time, with the record as it is at the
        // call: a state told is never followed by an earlier one, though a
        // short-lived one may be passed over. Called from the thread that
        // made the change; it may call the queue, and must return soon, as
        // the other threads' changes wait for it.
        std::function<void(const Record&)> changed;
    };

    // Opens the journal (throws a framework file exception when it cannot
    // be read or written) and starts the thread.
    RenderQueue(Config config, Poco::Logger& logger);
    // stop()
    ~RenderQueue();
    RenderQueue(const RenderQueue&) = delete;
    RenderQueue& operator=(const RenderQueue&) = delete;

    // Queues a render and returns its record. Throws
    // Poco::InvalidArgumentException when the request is out of range or
    // its span holds no picture now.
    Record add(const Request& request);
    // Cancels a queued or running render: false when there is no such
    // render or it had ended. A running one ends at its next frame,
    // leaving no file.
    bool cancel(std::uint64_t id);
    // Forgets an ended render's record (not its film): false when there is
    // no such render or it has not ended.
    bool remove(std::uint64_t id);

    std::vector<Record> records() const; // by id
    std::optional<Record> record(std::uint64_t id) const;

    // Cancels the running render and ends the thread. What was queued or
    // running is told as failed, "not done: the program ended", and stays
    // in the journal without an end, so the next start lists it so too.
    void stop();

private:
    void run();
    void render(std::uint64_t id);
    void finish(std::uint64_t id, State state, const std::string& reason);
    // The record's end, in memory and in the journal; with _mutex held.
    void end(std::uint64_t id, State state, const std::string& reason);
    void tell(std::uint64_t id);

    const Config _config;
    Poco::Logger& _logger;
    mutable std::mutex _mutex;
    std::recursive_mutex _telling; // taken before _mutex, never after
    std::condition_variable _wake;
    RenderJournal _journal;
    std::map<std::uint64_t, Record> _records;
    std::uint64_t _running = 0; // 0: none
    std::atomic<bool> _cancel{false};
    bool _stopping = false;
    std::thread _thread; // last: it ends before anything it uses goes
};
} // namespace Render
