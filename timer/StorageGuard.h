#pragma once

#include <Poco/Exception.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace Timer
{
// How much of a filesystem stays free: a share of its size, or a size.
struct MinFree
{
    double fraction = 0.05; // used when bytes is 0
    std::uint64_t bytes = 0;

    std::uint64_t of(std::uint64_t total) const;
    // "5%", "500 MB", as the setting reads
    std::string describe() const;
};

// "1.5 GB", "300 KB", "12 B": sizes in units of 1024.
std::string formatBytes(std::uint64_t bytes);

// The free space of the filesystem that holds a directory: the real one
// asks the system, a test hands in its own.
class DiskSpace
{
public:
    struct Space
    {
        std::uint64_t available = 0; // to an unprivileged writer
        std::uint64_t total = 0;
    };
    virtual ~DiskSpace() = default;
    // Throws Poco::FileException when the filesystem cannot be asked.
    virtual Space query(const std::string& dir) = 0;

    static std::shared_ptr<DiskSpace> system();
};

// A write refused for lack of space: an application error to those who
// answer with its message, a file that cannot be saved to those who tell the
// two apart (the exit status of -P).
POCO_DECLARE_EXCEPTION(, NoRoomException, Poco::ApplicationException)

// Keeps min-free free before a picture or a video is written: first removes
// the superseded videos of the timelapse's video directory, oldest first,
// logging each; then refuses the write when that was not enough. Pictures
// are never removed.
class StorageGuard
{
public:
    StorageGuard(MinFree minFree, std::shared_ptr<DiskSpace> disk, std::ostream& log);

    // Whether bytes more can be written into dir. videoPrefix is the prefix
    // of the timelapse's videos, whose superseded ones may go. When the answer
    // is no, refusal() says why.
    bool makeRoom(const std::string& dir, std::uint64_t bytes, const std::string& videoPrefix);
    // Whether bytes more fit into dir as they are, removing nothing.
    bool fits(const std::string& dir, std::uint64_t bytes);
    // The bytes kept free on dir's filesystem.
    std::uint64_t kept(const std::string& dir) { return _minFree.of(_disk->query(dir).total); }
    // "Not enough free space in <dir> (filesystem <mount point>): <free> left,
    // <min-free> kept free, <bytes> needed"
    const std::string& refusal() const { return _refusal; }

    // The free space of dir's filesystem, for status lines.
    DiskSpace::Space space(const std::string& dir) { return _disk->query(dir); }

private:
    bool check(const std::string& dir, std::uint64_t bytes, const std::string* videoPrefix);

    MinFree _minFree;
    std::shared_ptr<DiskSpace> _disk;
    std::ostream& _log;
    std::string _refusal;
};

// Removes the videos of prefix that a newer one supersedes: one with the same
// first stamp and a later last stamp, which holds all of their pictures.
// Removes the oldest first, only until enough (returns true) when enough is
// given, logging each removal with the bytes it freed.
bool removeSupersededVideos(const std::string& videoPrefix, std::ostream& log,
                            const std::function<bool()>& enough = {});
} // namespace Timer
