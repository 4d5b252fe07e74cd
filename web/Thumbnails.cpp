/*
 * Makes small JPEG copies of pictures on request and keeps them in a hidden folder beside the
 * picture. A cached copy is served while it is at least as new as its picture; otherwise the
 * picture is decoded, scaled and encoded again, the result stored, and the folder trimmed to its
 * byte limit. The cache is only a shortcut: a folder that cannot be used or written costs time,
 * not the answer. The mutex covers storing, trimming and forgetting, but not reading or scaling.
 */
#include "web/Thumbnails.h"

#include "media/AtomicFile.h"
#include "media/Jpeg.h"
#include "media/JpegDecoder.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace Web
{
namespace
{
constexpr int quality = 80;

// A file that cannot be opened gives an empty vector, not an exception; get passes the bytes
// through Jpeg::readFrame before it uses them.
std::vector<unsigned char> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A regular file, not a link to one.
bool statOf(const std::string& path, struct stat& status)
{
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

constexpr int Thumbnails::widths[];

// get does not check this itself. A width outside the list would be cached under a name that
// forget does not remove.
bool Thumbnails::allowedWidth(int width)
{
    return std::find(std::begin(widths), std::end(widths), width) != std::end(widths);
}

Thumbnails::Thumbnails(std::uint64_t limitBytes, Poco::Logger* logger)
    : _limitBytes(limitBytes), _logger(logger)
{
}

bool Thumbnails::usable(const std::string& folder) const
{
    // With the slash left on, lstat would follow a link to a folder, and the link check below
    // would miss it.
    const std::string path = folder.substr(0, folder.size() - 1); // without its "/"
    struct stat status;
    // A folder that does not exist yet is usable, since get creates it; any other error means no
    // caching.
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT;
    if (S_ISLNK(status.st_mode))
    {
        const std::string line = Timer::skippedLinkLine(path);
        if (_logger && !line.empty())
            _logger->warning(line);
        return false;
    }
    return S_ISDIR(status.st_mode);
}

// The result ends in "/", which usable counts on: "/a/b.jpg" gives "/a/.thumbnails/", and a bare
// "b.jpg" gives ".thumbnails/".
std::string Thumbnails::folderOf(const std::string& picturePath)
{
    const std::size_t slash = picturePath.rfind('/');
    return (slash == std::string::npos ? std::string() : picturePath.substr(0, slash + 1)) + ".thumbnails/";
}

std::optional<std::vector<unsigned char>> Thumbnails::get(const std::string& picturePath, int width) const
{
    struct stat picture;
    if (!statOf(picturePath, picture))
        return std::nullopt;
    const std::string folder = folderOf(picturePath);
    const std::string cached = folder + std::to_string(width) + "-" + nameOf(picturePath);
    const bool cache = usable(folder);
    struct stat thumbnail;
    // Times are compared in whole seconds and equal ones count as fresh, so a thumbnail made in
    // the second its picture was written is used.
    if (cache && statOf(cached, thumbnail) && thumbnail.st_mtime >= picture.st_mtime)
    {
        std::vector<unsigned char> bytes = readAll(cached);
        // A cached file whose frame cannot be read is not served; it falls through and is made
        // anew.
        if (Jpeg::readFrame(bytes.data(), bytes.size()))
            return bytes;
    }

    std::vector<unsigned char> original = readAll(picturePath);
    const auto frame = Jpeg::readFrame(original.data(), original.size());
    if (!frame)
        return std::nullopt;
    // A picture is never enlarged: one already narrow enough goes out as it is, and no copy is
    // cached.
    if (frame->width <= width)
        return original;
    // The decoder scales by eighths while decoding, which costs a fraction
    // of a full decode; the rest is a small resize. A picture that claims
    // more than Jpeg::maxFilePixels is refused before anything is allocated.
    const cv::Mat decoded = Jpeg::decodeScaled(original.data(), original.size(), width, false);
    if (decoded.empty())
        return std::nullopt;
    // Worked out from the original's size, not from the already rounded decode: 4000x3000 at width
    // 320 gives 240. A very flat 5000x10 would give 0, hence the least of 1.
    const int height =
        std::max(1, static_cast<int>(static_cast<long long>(frame->height) * width / frame->width));
    cv::Mat scaled;
    if (decoded.cols == width)
        scaled = decoded;
    else
        cv::resize(decoded, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", scaled, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}))
        return std::nullopt;
    if (!cache)
        return bytes;

    // Locked only now, so that requests can decode and scale side by side; two for the same
    // thumbnail may both make it and store it in turn.
    std::lock_guard<std::mutex> lock(_mutex);
    try
    {
        Poco::File(folder).createDirectories();
        AtomicFile::write(cached, bytes, "thumbnail");
        // Runs after the write, so the new file counts towards the limit and may itself be
        // removed; the bytes to send are still in memory.
        trim(folder);
    }
    catch (const Poco::Exception&)
    {
        // A full disk or a folder not ours to write: the thumbnail is sent
        // all the same.
    }
    return bytes;
}

void Thumbnails::forget(const std::string& picturePath) const
{
    const std::string folder = folderOf(picturePath);
    if (!usable(folder))
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    // Results are ignored, as a width that was never asked for has no file to remove.
    for (const int width : widths)
        ::unlink((folder + std::to_string(width) + "-" + nameOf(picturePath)).c_str());
}

// Called with _mutex held, as get does.
void Thumbnails::trim(const std::string& folder) const
{
    struct Entry
    {
        std::string path;
        std::uint64_t size;
        time_t modified;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    DIR* handle = ::opendir(folder.c_str());
    if (!handle)
        return;
    while (const dirent* entry = ::readdir(handle))
    {
        const std::string name = entry->d_name;
        struct stat status;
        // Only the cache's own files: a width, a dash and a picture's name.
        if (name.empty() || name[0] == '.' || name.find('-') == std::string::npos ||
            !statOf(folder + name, status))
            continue;
        entries.push_back({folder + name, static_cast<std::uint64_t>(status.st_size), status.st_mtime});
        total += static_cast<std::uint64_t>(status.st_size);
    }
    ::closedir(handle);
    if (total <= _limitBytes)
        return;
    // Oldest first; the path settles equal times, so the order does not depend on how the folder
    // lists its files.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b)
              { return a.modified != b.modified ? a.modified < b.modified : a.path < b.path; });
    for (const Entry& entry : entries)
    {
        if (total <= _limitBytes)
            break;
        // Only a file really removed lowers the total; otherwise the next one is tried. With a
        // limit of 100 and sizes 60, 50 and 30, removing the first leaves 80 and the loop ends.
        if (::unlink(entry.path.c_str()) == 0)
            total -= entry.size;
    }
}
} // namespace Web
