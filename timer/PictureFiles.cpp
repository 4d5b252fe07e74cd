/*
 * Recognises pictures, videos and timelapse folders by the exact shape of their names, lists them
 * from a directory, and reads, locks and syncs on disk. The name tests share one stamp check, and
 * the listings run it before they touch a file, so foreign names cost no system call. Stamps have
 * a fixed width with the largest unit first, so sorting names as text sorts them by time. The
 * links already reported are state shared by the whole process, behind a mutex.
 */
#include "timer/PictureFiles.h"

#include "timer/Messages.h"

#include <Poco/DateTime.h>
#include <Poco/File.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Timer
{
namespace
{
constexpr std::size_t stampStart = 4;   // after "IMG_"
constexpr std::size_t stampLength = 15; // 20160102T030405, without the zone

// The caller makes sure that from + count lies within text; isStamp does so with its size test.
bool digits(const std::string& text, std::size_t from, std::size_t count)
{
    return std::all_of(text.begin() + from, text.begin() + from + count,
                       [](unsigned char c) { return std::isdigit(c); });
}

// Checks the shape only, not the ranges: month 13 passes. Text may follow the stamp, so callers
// test the total length themselves.
bool isStamp(const std::string& text, std::size_t at)
{
    return text.size() >= at + stampLength && digits(text, at, 8) && text[at + 8] == 'T' &&
           digits(text, at + 9, 6);
}
} // namespace

bool isPictureName(const std::string& name)
{
    // 24 is 4 for "IMG_", 15 for the stamp, 1 for 'Z' and 4 for ".jpg". Testing it first keeps the
    // fixed positions after it in range.
    return name.size() == 24 && name.compare(0, 4, "IMG_") == 0 && isStamp(name, stampStart) &&
           name[19] == 'Z' && name.compare(20, 4, ".jpg") == 0;
}

std::string stampOf(const std::string& pictureName)
{
    return pictureName.substr(stampStart, stampLength);
}

std::int64_t pictureMicros(const std::string& pictureName)
{
    // Positions count from the start of the stamp: in 20160102T030405 the hour is at 9, because
    // the 'T' takes position 8.
    const auto number = [&](std::size_t at, std::size_t count)
    { return std::stoi(pictureName.substr(stampStart + at, count)); };
    const Poco::DateTime time(number(0, 4), number(4, 2), number(6, 2), number(9, 2), number(11, 2),
                              number(13, 2));
    return time.timestamp().epochMicroseconds();
}

bool isVideoName(const std::string& name)
{
    // Two stamps of 15, " - " and ".avi" make 37, which puts the second stamp at 18 and the ending
    // at 33.
    return name.size() == 37 && isStamp(name, 0) && name.compare(15, 3, " - ") == 0 && isStamp(name, 18) &&
           name.compare(33, 4, ".avi") == 0;
}

bool isTimelapseFolderName(const std::string& name)
{
    if (name.size() < 16 || !isStamp(name, 0) || name[15] != 'Z')
        return false;
    if (name.size() == 16)
        return true;
    // More than 17 characters, so that a '-' with no label after it is refused.
    return name.size() > 17 && name[16] == '-' &&
           std::all_of(name.begin() + 17, name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string skippedLinkLine(const std::string& path)
{
    // Bounded: a folder of planted links is said up to this many.
    constexpr std::size_t most = 256;
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    // The size is tested before the insert, so a full set stops growing and later paths get the
    // empty text.
    if (said.size() >= most || !said.insert(path).second)
        return std::string();
    return Messages::skippedLink + path + Messages::skippedLinkReason;
}

bool skippedLink(const std::string& path, std::ostream* log)
{
    struct stat status;
    // lstat looks at the link itself, where stat would look at its target.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return false;
    const std::string line = skippedLinkLine(path);
    if (log && !line.empty())
        *log << (line + "\n") << std::flush;
    // True for a link already reported too: the log line is given once, but callers must skip the
    // link each time.
    return true;
}

std::vector<PictureFile> listPictureFiles(const std::string& picPath, std::ostream* log)
{
    std::vector<std::string> names;
    Poco::File(picPath).list(names);
    std::sort(names.begin(), names.end());
    std::vector<PictureFile> pictures;
    for (const std::string& name : names)
    {
        struct stat status;
        // The name comes first, so a link with some other name is passed over without a line in
        // the log. A file that vanished since the listing fails lstat and is left out.
        if (!isPictureName(name) || skippedLink(picPath + name, log) ||
            ::lstat((picPath + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        // The seconds are widened to 64 bits before the multiplication, which would overflow a
        // 32-bit time.
        pictures.push_back(PictureFile{name, static_cast<std::uint64_t>(status.st_size),
                                       static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                                           status.st_mtim.tv_nsec});
    }
    return pictures;
}

bool BadPictures::isBroken(const PictureFile& picture) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _broken.count(keyOf(picture)) > 0;
}

bool BadPictures::add(const PictureFile& picture, Kind kind)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The key holds size and time as well as name, so a picture written anew under the same name
    // counts as unseen. The two kinds are separate sets, and isBroken asks only the first.
    return (kind == Kind::broken ? _broken : _otherFormat).insert(keyOf(picture)).second;
}

Read readWholeFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Read::failed;
    struct stat status;
    Read result = Read::ok;
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(fd, &status) != 0)
        result = Read::failed;
    else if (!S_ISREG(status.st_mode))
        result = Read::notAFile;
    else
    {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size())
        {
            // One read may return less than asked, so the loop goes on from done. An interrupted
            // read is tried again, and 0 means the file ended early. Bytes appended after fstat
            // are not read.
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                result = Read::failed;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // A picture that shrank while being read is as good as truncated:
        // the JPEG check refuses it.
        bytes.resize(done);
    }
    ::close(fd);
    return result;
}

std::string directoryOf(const std::string& prefix)
{
    const std::string::size_type slash = prefix.rfind('/');
    return slash == std::string::npos ? std::string("./") : prefix.substr(0, slash + 1);
}

std::string baseOf(const std::string& prefix)
{
    const std::string::size_type slash = prefix.rfind('/');
    // A prefix ending in "/" gives an empty base, so listVideos then takes names that start
    // directly with a stamp.
    return slash == std::string::npos ? prefix : prefix.substr(slash + 1);
}

std::string videoName(const std::string& prefix, const std::string& first, const std::string& last)
{
    return prefix + first + " - " + last + ".avi";
}

std::vector<VideoFile> listVideos(const std::string& prefix, std::ostream* log)
{
    const std::string dir = directoryOf(prefix);
    const std::string base = baseOf(prefix);
    std::vector<std::string> names;
    Poco::File(dir).list(names);
    std::sort(names.begin(), names.end());
    std::vector<VideoFile> videos;
    const std::size_t at = base.size();
    for (const std::string& name : names)
    {
        // The 7 is " - " and ".avi". With base "v" a name has 38 characters, the first stamp at 1
        // and the last at 19. The link test comes last, so only names that fit are reported.
        if (name.size() != at + 2 * stampLength + 7 || name.compare(0, at, base) != 0 || !isStamp(name, at) ||
            name.compare(at + stampLength, 3, " - ") != 0 || !isStamp(name, at + stampLength + 3) ||
            name.compare(name.size() - 4, 4, ".avi") != 0 || skippedLink(dir + name, log))
            continue;
        // The prefix as given, so that paths compare with those the
        // assembly returns.
        videos.push_back(VideoFile{prefix + name.substr(at), name.substr(at, stampLength),
                                   name.substr(at + stampLength + 3, stampLength)});
    }
    return videos;
}
} // namespace Timer

#include <Poco/Exception.h>
#include <cstring>
#include <sys/file.h>

namespace Timer
{
DirectoryLock::DirectoryLock(const std::string& dir)
    : _fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (_fd < 0)
        throw Poco::FileException(dir, std::strerror(errno));
    // Waits until the other holder lets go; a signal during the wait starts it again. The lock
    // belongs to this open descriptor, so two objects in one process exclude each other too, and a
    // thread that locks the same directory twice waits for itself.
    while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR)
    {
    }
}

DirectoryLock::~DirectoryLock()
{
    ::close(_fd); // releases the lock
}

void syncDirectory(const std::string& dir)
{
    // A rename changes the directory's entries, so it is the directory that is synced, not the
    // renamed file.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
} // namespace Timer
