#pragma once

#include "timer/StorageGuard.h"

#include <Poco/Timestamp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Poco
{
class Logger;
}

// Frees the card of the oldest media, read from the files on disk and never
// from a record of its own that could drift from them. Four kinds, each
// with its limits:
//   - motion events in the motion folder: a clip "<first> - <last>.avi" and
//     its picture "IMG_<stamp>Z.jpg" (a stamp between first and last) go
//     together, oldest first, by age and by the bytes of all events;
//   - timelapse pictures that a video beside them holds byte for byte (found
//     through the video's index: a frame of the picture's size whose bytes
//     are the picture's), by age; a picture no video holds is never removed;
//   - timelapse folders ("20160102T030405Z-label") that the page, the API
//     and MQTT start, whole, oldest first, by the age of their newest item
//     and by the bytes of all folders; never a running one;
//   - shots ("IMG_<stamp>Z.jpg" in the working directory), by age.
// An item is kept, and retention and loop recording pass it over, while a
// file "<its name>.keep" lies beside it; a folder holding a kept item is
// kept whole. Symbolic links inside the folders are never followed: they are
// neither listed nor entered.
//
// Cost. Each folder's listing is remembered with the folder's modification
// time and read again only when that changed (or is too recent to trust),
// and then only its new names are looked at: the program writes each file
// once under its name (a growing video takes a new name each time it
// grows). A sweep over an unchanged card of 100,000 files stats each folder
// once. A sweep removes at most maxRemovals items; a larger backlog is
// cleared over the sweeps that follow, and the summary says so.
class Retention
{
public:
    struct Config
    {
        std::string motionPath = "motion/"; // "" or ending in "/"
        std::optional<double> motionKeepDays;
        std::optional<Timer::MinFree> motionKeepSize; // bytes, or a share of the filesystem
        bool motionLoop = true;
        std::string timelapsePath; // the root of the timelapse folders: "" or ending in "/"
        std::optional<double> timelapseKeepPicturesDays;
        std::optional<double> timelapseKeepDays;
        std::optional<Timer::MinFree> timelapseKeepSize;
        std::string shotPath; // where shots go: "" or ending in "/"
        std::optional<double> pictureKeepDays;
        std::size_t maxRemovals = 2000; // per sweep
        std::chrono::milliseconds period{60000};
        std::shared_ptr<Timer::DiskSpace> disk; // none: the system's
    };

    // What runs now and must stay.
    struct Busy
    {
        std::set<std::string> pictureDirs; // of running timelapses, ending in "/"
        // While the watch is in an event: events that start after this
        // stamp ("" for all) may be the running one.
        std::optional<std::string> eventsAfter;
        // Files whose copies off the board are still to be made: kept until
        // they are, unless loop recording needs the room.
        std::set<std::string> queued;
        // Folders ("" or ending in "/") that a film queued or being made
        // reads from or is written to: their folders are kept whole.
        std::set<std::string> rendering;
    };
    using BusyFunction = std::function<Busy()>;

    struct Kind
    {
        std::uint64_t bytes = 0;      // used now
        std::uint64_t keptBytes = 0;  // of kept items
        std::uint64_t items = 0;      // events, pictures, folders or shots now
        std::uint64_t removedDay = 0; // bytes removed in the last 24 hours
        std::uint64_t removedItemsDay = 0;
        std::string oldest; // the oldest item still there, "" for none
    };
    struct Status
    {
        Kind motion;
        Kind timelapsePictures; // pictures of the configured timelapse path and its folders
        Kind timelapseFolders;
        Kind shots;
        std::uint64_t keptBytes = 0;
        bool backlog = false;  // the last sweep stopped at maxRemovals
        std::string lastSweep; // ISO time, "" before the first
    };
    struct Sweep
    {
        std::size_t removed = 0;
        std::uint64_t freed = 0;
        bool backlog = false;
    };

    Retention(Config config, Poco::Logger& logger, BusyFunction busy);
    // Stops the sweeps.
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    // Sweeps now, then every period from a thread of its own, until stop().
    void start();
    void stop();

    // One sweep at now: each kind over its limits, oldest first.
    Sweep sweep(Poco::Timestamp now = Poco::Timestamp());

    // Loop recording: removes the oldest motion events (never a kept one,
    // nor one that starts at or after runningFrom, the running event's
    // stamp) one by one until enough() says the write fits. false when
    // motion.loop is off or nothing more may go.
    bool makeRoomForMotion(const std::string& runningFrom, const std::function<bool()>& enough);
    // Where loop recording learns which files still wait for their copies
    // off the board (as the uploader was told them); set before the sweeps
    // start.
    void queuedCopies(std::function<std::vector<std::string>()> queued) { _queued = std::move(queued); }

    Status status() const;
    const Config& config() const { return _config; }

    // Marks the item at path (a file, or a timelapse folder ending in "/")
    // kept, or no longer kept. Throws Poco::FileException when the marker
    // cannot be written or removed.
    static void keep(const std::string& path, bool kept = true);
    static bool isKept(const std::string& path);

private:
    struct Entry
    {
        std::uint64_t size = 0;
        bool directory = false;
    };
    struct Event
    {
        std::string stamp;
        std::string clip; // names, "" for none
        std::string picture;
        std::uint64_t bytes = 0;
        bool kept = false;
    };
    struct Folder
    {
        std::int64_t modified = -1;               // nanoseconds
        bool trusted = false;                     // modified earlier than the last listing's start
        std::map<std::string, Entry> entries;     // names the program gives, and markers
        std::set<std::string> kept;               // names with a marker
        std::optional<std::vector<Event>> events; // of a motion folder, until it changes
    };
    // Frame sizes of a video, by its index, remembered by size: videos are
    // only ever appended to.
    struct VideoFrames
    {
        std::uint64_t size = 0;
        std::uint64_t frames = 0;
        std::multimap<std::uint32_t, std::uint64_t> offsets; // by the frame's size
    };

    Folder& scan(const std::string& dir);
    const std::vector<Event>& events(Folder& folder) const;
    std::uint64_t limitOf(const Timer::MinFree& limit, const std::string& dir);
    enum Which
    {
        motionKind,
        picturesKind,
        foldersKind,
        shotsKind,
        kinds
    };
    // Removes the event's files, logs it and counts it; false when nothing
    // could be removed.
    bool removeEvent(Folder& folder, const Event& event, const char* prefix, const std::string& why);
    // Whether one of the videos (names in videoDir) holds the picture's
    // bytes as a frame.
    bool heldByVideo(const std::string& videoDir, const std::vector<std::string>& videos,
                     const std::string& picDir, const std::string& name, std::uint64_t size);
    std::uint64_t removeTree(const std::string& dir);
    void count(Which which, std::uint64_t bytes);
    Kind& kindOf(Status& status, Which which);
    void run();

    void sweepMotion(const Busy& busy, const std::string& cutoff, Status& status, Sweep& sweep);
    void sweepPictures(const Busy& busy, const std::string& cutoff, Status& status, Sweep& sweep);
    void sweepFolders(const Busy& busy, const std::string& cutoff, Status& status, Sweep& sweep);
    void sweepShots(const std::set<std::string>& queued, const std::string& cutoff, Status& status,
                    Sweep& sweep);

    const Config _config;
    Poco::Logger& _logger;
    const BusyFunction _busy;
    std::function<std::vector<std::string>()> _queued;
    std::shared_ptr<Timer::DiskSpace> _disk;

    mutable std::mutex _mutex; // the folders, the removals and the status
    std::map<std::string, Folder> _folders;
    std::map<std::pair<std::uint64_t, std::uint64_t>, VideoFrames> _frames; // by device and inode
    // Removals of the last day, per kind: time and bytes.
    std::deque<std::pair<Poco::Timestamp, std::uint64_t>> _removed[kinds];
    Status _status;
    std::size_t _budget = 0; // removals left in this sweep
    Sweep _current;

    std::mutex _threadMutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};
