/*
 * Finds pictures and videos by scanning directories on each call, so files that come, go or are
 * renamed show up without an index. The name is checked for its form first, then regularFileIn()
 * checks the file itself, and only then does a File come back. The directories are the fixed ones
 * followed by those of the timelapse folders, newest folder first, and a lookup by full name takes
 * the first match. Two maps under one mutex remember what reading a file told, each valid while
 * its size and time stay the same.
 */
#include "web/Media.h"

#include "media/Jpeg.h"
#include "media/MjpegAviReader.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace Web
{
namespace
{
// The absolute path with all links resolved, or an empty string when it cannot be resolved. An
// empty path stands for the working directory, as it does in Places.
std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.empty() ? "." : path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The stamp in a name runs from year down to second at fixed width, so comparing text compares
// time: "IMG_20160102T030405Z.jpg" comes before "IMG_20160101T235959Z.jpg" here.
bool newerFirst(const Media::File& a, const Media::File& b)
{
    return a.name > b.name;
}
} // namespace

Media::Media(Places places, Poco::Logger* logger) : _places(std::move(places)), _logger(logger) {}

void Media::skipped(const std::string& path) const
{
    const std::string line = Timer::skippedLinkLine(path);
    if (_logger && !line.empty())
        _logger->warning(line);
}

// The file dir + name when it is a regular file, not a link, and, with its
// directory's own links followed, inside dir.
std::optional<Media::File> Media::regularFileIn(const std::string& dir, const std::string& name) const
{
    const std::string path = dir + name;
    struct stat status;
    // lstat looks at the link itself; stat would report the link's target, and a link to a regular
    // file would pass the check below.
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    if (S_ISLNK(status.st_mode))
        skipped(path);
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    const std::string real = realPath(path);
    const std::string realDir = realPath(dir);
    // The slash is part of the comparison: with a real directory of "/data/cam", the file
    // "/data/cam2/x.jpg" would match the bare prefix but does not match "/data/cam/".
    if (real.empty() || realDir.empty() || real.compare(0, realDir.size() + 1, realDir + "/") != 0)
        return std::nullopt;
    Media::File file;
    file.name = name;
    file.path = path;
    file.size = static_cast<std::uint64_t>(status.st_size);
    file.modified = Poco::Timestamp::fromEpochTime(status.st_mtime);
    return file;
}

bool Media::isPictureName(const std::string& name)
{
    return Timer::isPictureName(name);
}

bool Media::isVideoName(const std::string& name)
{
    return Timer::isVideoName(name);
}

bool Media::isTimelapseFolderName(const std::string& name)
{
    return Timer::isTimelapseFolderName(name);
}

bool Media::isVideoStart(const std::string& name)
{
    // The 15 characters are 8 of date, the "T" and 6 of time. Wrapping them as a picture name,
    // "IMG_20160102T030405Z.jpg", leaves the check of the stamp to the one rule for picture names.
    return name.size() == 15 && Timer::isPictureName("IMG_" + name + "Z.jpg");
}

std::vector<std::string> Media::timelapseFolders() const
{
    std::vector<std::string> folders;
    for (const std::string& root : _places.folderRoots)
    {
        DIR* handle = ::opendir(root.empty() ? "." : root.c_str());
        if (!handle)
            continue;
        while (const dirent* entry = ::readdir(handle))
        {
            const std::string name = entry->d_name;
            struct stat status;
            // A real folder, not a link that could lead anywhere.
            if (!isTimelapseFolderName(name) || ::lstat((root + name).c_str(), &status) != 0)
                continue;
            if (S_ISLNK(status.st_mode))
                skipped(root + name);
            if (S_ISDIR(status.st_mode))
                folders.push_back(root + name + "/");
        }
        ::closedir(handle);
    }
    // Newest first, so that a name in two folders is found in the newest.
    std::sort(folders.rbegin(), folders.rend());
    return folders;
}

std::vector<std::string> Media::pictureDirs() const
{
    // The fixed directories stay in front, so find() and list() prefer a file there to one of the
    // same name in a timelapse folder.
    std::vector<std::string> dirs = _places.pictureDirs;
    for (const std::string& folder : timelapseFolders())
    {
        // Inside a folder found here, not one given: not followed if a link.
        const std::string pictures = folder + ".pictures";
        struct stat status;
        if (::lstat(pictures.c_str(), &status) != 0)
            continue;
        if (S_ISLNK(status.st_mode))
            skipped(pictures);
        else if (S_ISDIR(status.st_mode))
            dirs.push_back(pictures + "/");
    }
    return dirs;
}

std::vector<std::string> Media::videoDirs() const
{
    std::vector<std::string> dirs = _places.videoDirs;
    for (const std::string& folder : timelapseFolders())
        dirs.push_back(folder);
    return dirs;
}

// Of files with the same name, the one from the earliest directory in dirs is kept. A directory
// that cannot be opened is passed over, so the result may be empty but the call does not fail for
// it.
std::vector<Media::File> Media::list(const std::vector<std::string>& dirs,
                                     bool (*accept)(const std::string&)) const
{
    std::vector<File> files;
    std::set<std::string> seen;
    for (const std::string& dir : dirs)
    {
        DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!handle)
            continue;
        while (const dirent* entry = ::readdir(handle))
        {
            const std::string name = entry->d_name;
            if (!accept(name) || seen.count(name))
                continue;
            if (auto file = regularFileIn(dir, name))
            {
                // The name counts as seen only once a regular file was found, so a link in one
                // directory does not hide a real file of that name in a later one.
                seen.insert(name);
                files.push_back(std::move(*file));
            }
        }
        ::closedir(handle);
    }
    std::sort(files.begin(), files.end(), newerFirst);
    return files;
}

// The name is joined to the directory unchecked, so callers must have tested its form first, as
// findPicture() and findVideo() do.
std::optional<Media::File> Media::find(const std::vector<std::string>& dirs, const std::string& name) const
{
    for (const std::string& dir : dirs)
    {
        if (auto file = regularFileIn(dir, name))
            return file;
    }
    return std::nullopt;
}

std::vector<Media::File> Media::pictures() const
{
    return list(pictureDirs(), &Media::isPictureName);
}

// The lock is not held while the file is read, so a slow read does not block other calls. Two
// threads may then read the same video at once, and the later result simply replaces the earlier.
std::optional<Media::Video> Media::describe(const File& file) const
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto cached = _videoInfo.find(file.path);
        // A video that has grown differs in size or time and is read again.
        if (cached != _videoInfo.end() && cached->second.size == file.size &&
            cached->second.modified == file.modified)
            return cached->second;
    }
    Video video;
    static_cast<File&>(video) = file;
    try
    {
        MjpegAviReader reader(file.path);
        video.frames = reader.frames();
        video.fps = reader.fps();
    }
    catch (const Poco::Exception&)
    {
        // A failure is not remembered, so an unreadable file is tried again at the next call.
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _videoInfo[file.path] = video;
    return video;
}

std::vector<Media::Video> Media::videos() const
{
    std::vector<Video> videos;
    std::map<std::string, Video> known;
    for (const File& file : list(videoDirs(), &Media::isVideoName))
        if (const std::optional<Video> video = describe(file))
        {
            // Gathered apart from _videoInfo because describe() takes the same mutex, which must
            // not be held during this loop.
            known[file.path] = *video;
            videos.push_back(*video);
        }
    // Only the videos there now stay known.
    std::lock_guard<std::mutex> lock(_mutex);
    // Drops the entries of deleted and renamed videos, which would otherwise pile up. An entry
    // another thread added meanwhile may go too, which costs one more read.
    _videoInfo.swap(known);
    return videos;
}

std::optional<Media::File> Media::findPicture(const std::string& name) const
{
    return isPictureName(name) ? find(pictureDirs(), name) : std::nullopt;
}

std::optional<Media::File> Media::findVideo(const std::string& name) const
{
    // A bare stamp has no ending and is no file's name, so it is resolved by search before the
    // test for full names.
    if (isVideoStart(name))
        return findStart(name);
    return isVideoName(name) ? find(videoDirs(), name) : std::nullopt;
}

std::optional<Media::File> Media::findStart(const std::string& stamp) const
{
    // The newest of them: its last stamp is the latest, as names sort.
    std::optional<File> newest;
    // For "20160102T030405" this is "20160102T030405 - ", which matches "20160102T030405 -
    // 20160102T031005.avi".
    const std::string start = stamp + " - ";
    for (const std::string& dir : videoDirs())
    {
        DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!handle)
            continue;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(handle))
        {
            const std::string name = entry->d_name;
            if (name.compare(0, start.size(), start) == 0 && isVideoName(name) &&
                (!newest || name > newest->name))
                names.push_back(name);
        }
        ::closedir(handle);
        // Sorted from the latest name down, so the first regular file is the directory's best and
        // the older ones need no check.
        std::sort(names.rbegin(), names.rend());
        for (const std::string& name : names)
            if (auto file = regularFileIn(dir, name))
            {
                if (!newest || file->name > newest->name)
                    newest = std::move(file);
                break;
            }
    }
    return newest;
}

// Unlike list() and find(), this keeps duplicates: a name present in two directories gives two
// files with different paths. A name of neither form gives an empty result.
std::vector<Media::File> Media::findAll(const std::string& name) const
{
    std::vector<File> files;
    if (isPictureName(name) || isVideoName(name))
        for (const std::string& dir : isPictureName(name) ? pictureDirs() : videoDirs())
            if (auto file = regularFileIn(dir, name))
                files.push_back(std::move(*file));
    return files;
}

std::optional<Media::File> Media::latestPicture() const
{
    // A file cut short, empty or of other bytes is no picture to show; each
    // is read once while it stays as it is.
    for (const File& file : pictures())
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // A file noted here is skipped only while both size and time match, so a picture that
            // was still being written is tried again once it has changed.
            const auto known = _notPictures.find(file.path);
            if (known != _notPictures.end() && known->second.first == file.size &&
                known->second.second == file.modified)
                continue;
        }
        std::ifstream in(file.path, std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
        // The list is newest first, so the first whole JPEG is the answer and older files stay
        // unread.
        if (Jpeg::readFrame(bytes.data(), bytes.size()))
            return file;
        std::lock_guard<std::mutex> lock(_mutex);
        _notPictures[file.path] = {file.size, file.modified};
    }
    return std::nullopt;
}
} // namespace Web
