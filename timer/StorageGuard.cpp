/*
 * Decides whether a write may go ahead while a set amount of disk stays free. A check asks the
 * DiskSpace for the available and total bytes, turns the total into the reserve through MinFree,
 * and compares. When that falls short and a video prefix was given, superseded videos are deleted
 * one at a time, with the disk asked again after each, until the write fits or none are left. A
 * failed check leaves its reason in _refusal, which stays until the next failure, so it is
 * meaningful only right after a false answer.
 */
#include "timer/StorageGuard.h"

#include "timer/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Timer
{
// Named as the framework names a file that cannot be written.
POCO_IMPLEMENT_EXCEPTION(NoRoomException, Poco::ApplicationException, "Cannot write file")

namespace
{
class SystemDiskSpace : public DiskSpace
{
public:
    Space query(const std::string& dir) override
    {
        // A folder not made yet will be made on its parent's filesystem:
        // the nearest folder on the way up that exists answers for it.
        std::string at = dir.empty() ? "." : dir;
        struct statvfs fs;
        while (::statvfs(at.c_str(), &fs) != 0)
        {
            // Kept at once, since later library calls may overwrite errno.
            const int error = errno;
            while (at.size() > 1 && at.back() == '/')
                at.pop_back();
            const std::size_t slash = at.rfind('/');
            if (error != ENOENT || at == "." || at == "/")
                throw Poco::FileException(dir, std::strerror(error));
            // With "/media/card/new/" missing, the slash is dropped and "/media/card" is tried,
            // then "/media", then "/". A relative "a/b" goes to "a", then ".". Both chains end at
            // a name that throws above, so the loop terminates.
            at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        }
        // Widened before multiplying, so that a large filesystem cannot overflow a narrower block
        // count type.
        return Space{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                     static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize};
    }
};

// The mount point of the filesystem that holds path: the last folder on the
// way up that is on the same device.
std::string filesystemOf(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath fails for a folder not made yet; the path then stands as given.
    if (!::realpath(path.empty() ? "." : path.c_str(), resolved))
        return path;
    std::string at = resolved;
    struct stat status;
    if (::stat(at.c_str(), &status) != 0)
        return at;
    const dev_t device = status.st_dev;
    while (at != "/")
    {
        const std::string::size_type slash = at.rfind('/');
        const std::string parent = slash == 0 ? "/" : at.substr(0, slash);
        if (::stat(parent.c_str(), &status) != 0 || status.st_dev != device)
            break;
        at = parent;
    }
    return at;
}

// One write a line: the lines of several timelapses share the log.
void say(std::ostream& log, const std::string& line)
{
    log << (line + "\n") << std::flush;
}
} // namespace

std::uint64_t MinFree::of(std::uint64_t total) const
{
    // A fixed size wins over the fraction, whatever the total.
    if (bytes > 0)
        return bytes;
    // Rounded up: a fraction of 0.05 of 1001 bytes is 50.05 and keeps 51.
    return static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
}

std::string MinFree::describe() const
{
    if (bytes > 0)
        return formatBytes(bytes);
    char text[32];
    std::snprintf(text, sizeof text, "%g%%", fraction * 100);
    return text;
}

std::string formatBytes(std::uint64_t bytes)
{
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1536 becomes 1.5 and "1.5 KB". The bound of 4 is the last index of units, so larger sizes
    // stay in TB.
    while (value >= 1024 && unit < 4)
    {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::shared_ptr<DiskSpace> DiskSpace::system()
{
    // Made on the first call and shared from then on; it holds no state, so its users need no
    // lock.
    static const std::shared_ptr<DiskSpace> disk = std::make_shared<SystemDiskSpace>();
    return disk;
}

StorageGuard::StorageGuard(MinFree minFree, std::shared_ptr<DiskSpace> disk, std::ostream& log)
    : _minFree(minFree), _disk(disk ? std::move(disk) : DiskSpace::system()), _log(log)
{
}

bool StorageGuard::fits(const std::string& dir, std::uint64_t bytes)
{
    return check(dir, bytes, nullptr);
}

bool StorageGuard::makeRoom(const std::string& dir, std::uint64_t bytes, const std::string& videoPrefix)
{
    return check(dir, bytes, &videoPrefix);
}

bool StorageGuard::check(const std::string& dir, std::uint64_t bytes, const std::string* videoPrefix)
{
    DiskSpace::Space space = _disk->query(dir);
    const auto enough = [&]
    {
        const std::uint64_t keep = _minFree.of(space.total);
        // The first test guards the unsigned subtraction: with 40 available and 50 kept, the
        // difference would wrap to a huge number and pass.
        return space.available >= keep && space.available - keep >= bytes;
    };
    if (enough())
        return true;
    // The callback refreshes space, so a refusal below reports what was left after the removals,
    // not before.
    const bool freed = videoPrefix && removeSupersededVideos(*videoPrefix, _log,
                                                             [&]
                                                             {
                                                                 space = _disk->query(dir);
                                                                 return enough();
                                                             });
    if (freed)
        return true;
    _refusal = std::string(Messages::notEnoughSpace) + dir + " (filesystem " + filesystemOf(dir) +
               "): " + formatBytes(space.available) + " left, " + formatBytes(_minFree.of(space.total)) +
               " kept free, " + formatBytes(bytes) + " needed";
    return false;
}

bool removeSupersededVideos(const std::string& videoPrefix, std::ostream& log,
                            const std::function<bool()>& enough)
{
    std::vector<VideoFile> videos = listVideos(videoPrefix, &log);
    std::vector<VideoFile> superseded;
    for (const VideoFile& video : videos)
    {
        // Of videos 10-20, 10-30 and 15-25, only 10-20 is covered. The comparison is strict, so a
        // video never covers itself and the longest of each first stamp stays.
        const bool covered = std::any_of(videos.begin(), videos.end(),
                                         [&](const VideoFile& other)
                                         { return other.first == video.first && other.last > video.last; });
        if (covered)
            superseded.push_back(video);
    }
    // Oldest first: the one whose newest picture is oldest.
    std::sort(superseded.begin(), superseded.end(),
              [](const VideoFile& a, const VideoFile& b)
              { return a.last != b.last ? a.last < b.last : a.first < b.first; });
    for (const VideoFile& video : superseded)
    {
        struct stat status;
        // Read before the unlink, after which the path has no size to ask for.
        const std::uint64_t size = ::stat(video.path.c_str(), &status) == 0 ? status.st_size : 0;
        // A video that cannot be deleted is passed over without a line, and the next is tried.
        if (::unlink(video.path.c_str()) != 0)
            continue;
        say(log,
            std::string(Messages::removedSuperseded) + video.path + " (" + formatBytes(size) + " freed)");
        // Without a callback the loop runs through all superseded videos and the function returns
        // false even though files went.
        if (enough && enough())
            return true;
    }
    return false;
}
} // namespace Timer
