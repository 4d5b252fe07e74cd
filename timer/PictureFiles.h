#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// The names and files that timelapses share: pictures named
// "IMG_<UTC stamp>.jpg" and videos named "<first stamp> - <last stamp>.avi".
namespace Timer
{
// "IMG_20160102T030405Z.jpg"
bool isPictureName(const std::string& name);
// "20160102T030405" of a picture name.
std::string stampOf(const std::string& pictureName);
// The time a picture name says, in microseconds since 1970 (UTC): what a
// video keeps as the time of the frame that is this picture.
std::int64_t pictureMicros(const std::string& pictureName);
// "20160102T030405 - 20160102T031005.avi": a timelapse video or a motion
// event's clip, named by the stamps of its first and last picture.
bool isVideoName(const std::string& name);
// "20160102T030405Z", or with "-" and a label of letters, digits, '-' and
// '_': a timelapse folder started from the page, the API or MQTT.
bool isTimelapseFolderName(const std::string& name);

struct PictureFile
{
    std::string name; // without the directory
    std::uint64_t size = 0;
    std::int64_t modified = 0; // nanoseconds since the epoch
};
// The pictures of the directory (ending in "/"), regular files only, in the
// order they were taken; a symbolic link is left out and said on log once
// (see skippedLink). Throws the framework's file exceptions when the
// directory cannot be listed.
std::vector<PictureFile> listPictureFiles(const std::string& picPath, std::ostream* log = nullptr);

// Symbolic links inside the folders the program lists, writes and deletes in
// are never followed: only the folders themselves may be links, which the
// owner may point anywhere. Whether path is a symbolic link; the first time
// one is met it is said on log (when given), once for the life of the
// process, and only for the first few hundred paths, so that a planted link
// costs one line, not one a period or a request.
bool skippedLink(const std::string& path, std::ostream* log);
// The line said for a link, once: "Skipped symbolic link <path>: …", or an
// empty text when it has been said, for writers with a logger of their own.
std::string skippedLinkLine(const std::string& path);

// The pictures found unusable, by name, size and time, so that each is
// reported once and passed over for good: the broken ones (unreadable, or
// not a complete JPEG), which count as no picture at all, and those of
// another size or format than a video's, which stay pictures for a video
// that starts with their format. Shared by the assemblies of a timelapse.
class BadPictures
{
public:
    enum class Kind
    {
        broken,
        otherFormat
    };
    bool isBroken(const PictureFile& picture) const;
    // Remembers the picture; true the first time, when it is to be reported.
    bool add(const PictureFile& picture, Kind kind);

private:
    using Key = std::tuple<std::string, std::uint64_t, std::int64_t>;
    static Key keyOf(const PictureFile& picture) { return Key{picture.name, picture.size, picture.modified}; }
    mutable std::mutex _mutex;
    std::set<Key> _broken;
    std::set<Key> _otherFormat;
};

enum class Read
{
    ok,
    notAFile,
    failed
};
// Reads a whole file into bytes, reusing their capacity; a symbolic link is
// not followed (failed).
Read readWholeFile(const std::string& path, std::vector<unsigned char>& bytes);

// The directory part of a video prefix ("" -> "./", "out/v" -> "out/") and
// the part that starts every video name ("v").
std::string directoryOf(const std::string& prefix);
std::string baseOf(const std::string& prefix);

struct VideoFile
{
    std::string path;
    std::string first; // stamps
    std::string last;
};
// The videos in the prefix's directory whose names are the prefix's base and
// "<stamp> - <stamp>.avi"; symbolic links are left out, as pictures' are.
std::vector<VideoFile> listVideos(const std::string& prefix, std::ostream* log = nullptr);
std::string videoName(const std::string& prefix, const std::string& first, const std::string& last);
} // namespace Timer

namespace Timer
{
// Holds an exclusive lock on a directory for its life, so that timelapses
// of this and other processes that write videos there take turns. Throws
// Poco::FileException when the directory cannot be opened.
class DirectoryLock
{
public:
    explicit DirectoryLock(const std::string& dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int _fd;
};

// Makes a rename in dir survive a power cut; errors are ignored, since the
// rename itself has happened.
void syncDirectory(const std::string& dir);
} // namespace Timer
