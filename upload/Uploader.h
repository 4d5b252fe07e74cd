#pragma once

#include "timer/Finished.h"
#include "upload/Journal.h"
#include "upload/Rclone.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Poco
{
class Logger;
}

namespace Upload
{
struct Config
{
    std::string remote;                      // rclone's remote and path, e.g. "nas:cameras/garden"
    std::string rcloneConfig;                // its configuration file; empty: rclone's own default
    std::set<Timer::FinishedKind> kinds;     // what is copied
    std::string bandwidth;                   // rclone's --bwlimit; empty: none
    bool deleteAfter = false;                // remove the local file once the remote holds it whole
    std::string journal = ".upload-journal"; // the queue on disk
    std::string program = "rclone";
    // The pause after a failure, doubled after each one that follows, up to
    // the longest.
    std::chrono::milliseconds firstPause{10000};
    std::chrono::milliseconds longestPause{600000};
    // Whether a file is still being written to (a growing video): it is
    // then never removed. None: nothing is.
    std::function<bool(const std::string& path)> inUse;
};

// Copies finished files off the board with rclone, one at a time, in the
// order they finished, from a thread of its own.
//
// Each file is recorded in a journal on disk (see Journal) before finished()
// returns, and marked finished there once rclone copied it, so that a
// restart or a kill loses no upload and repeats none that finished: the
// items still waiting at a start are copied first. A file copied goes to
// the remote under its path relative to the working directory (an absolute
// path outside it under the path without its leading "/"), with rclone's
// copyto, so that copying one again replaces the remote's copy and never
// makes a second one.
//
// A failure (remote down, network gone, rclone refused) is retried after a
// pause that doubles from firstPause to longestPause; an outage is one log
// line when it starts and one when copies work again. With deleteAfter the
// local file is removed once the remote's copy has its size and MD5 (asked
// of the remote where it keeps hashes, else downloaded and hashed by
// rclone), never while inUse says it is written to.
class Uploader : public Timer::FinishedFiles
{
public:
    struct Status
    {
        std::size_t items = 0;    // waiting, the one being copied among them
        std::uint64_t bytes = 0;  // their size
        bool failing = false;     // the last try failed
        std::string lastError;    // "<UTC time> <text>" of the last failure; kept after it is over
        std::uint64_t copied = 0; // since the start
    };

    // Opens the journal (throws a framework file exception when it cannot
    // be read or written) and starts copying what waits in it.
    Uploader(Config config, Poco::Logger& logger);
    // stop()
    ~Uploader() override;
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Queues the file when its kind is copied; from any thread.
    void finished(Timer::FinishedKind kind, const std::string& path) override;
    // Kills a running copy (it is done again at the next start) and ends
    // the thread; the journal keeps what waits.
    void stop();
    Status status() const;
    // The files waiting to be copied, in their order, for whoever removes
    // files and must not take one whose copy is still to be made.
    std::vector<std::string> waiting() const;
    const Config& config() const { return _config; }

    // Where path goes below the remote, relative to the folder workingDir.
    static std::string remotePath(const std::string& workingDir, const std::string& path);
    // The remote's name for the file at relative.
    static std::string destination(const std::string& remote, const std::string& relative);

private:
    struct Item
    {
        std::uint64_t number = 0;
        std::string path;
        std::uint64_t bytes = 0;
    };
    enum class Outcome
    {
        copied,
        gone,
        failed,
        stopped
    };
    void run();
    // Copies the items first in the queue at once, with rclone's parallel
    // transfers, when two or more are waiting: a process and a connection
    // per file cost more than the file itself on a fast link. Those copied
    // are remembered in _copiedAhead; false, with error, when rclone failed.
    bool copyAhead(const std::vector<Item>& items, std::string& error);
    Outcome copy(const Item& item, std::string& error);
    // The remote's copy has the local file's size and MD5; else error says why.
    bool verify(const std::string& path, const std::string& target, std::string& error);
    std::vector<std::string> arguments(const std::string& command) const;

    const Config _config;
    Poco::Logger& _logger;
    const std::string _workingDir;
    Rclone _rclone;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    Journal _journal;
    std::deque<Item> _queue;
    std::uint64_t _bytes = 0;
    bool _stopping = false;
    bool _failing = false;
    int _failures = 0; // in the running outage
    std::string _lastError;
    std::uint64_t _copied = 0;
    // The thread's own: items copied by copyAhead(), and items whose
    // remote copy differed, which are copied whatever the remote holds.
    std::set<std::uint64_t> _copiedAhead;
    std::set<std::uint64_t> _forced;
    // Items that a copy may have reached already: those found in the
    // journal at the start and those of a try that failed. The others are
    // new to the remote, which need not be asked about them.
    std::set<std::uint64_t> _tried;
    std::thread _thread; // last: it ends before anything it uses goes
};
} // namespace Upload
