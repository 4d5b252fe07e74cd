#pragma once

#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Web
{
// The program's own pictures and videos, found by name only: a name is
// looked up when it has the exact form the program gives its files
// ("IMG_20160102T030405Z.jpg", "20160102T030405 - 20160102T031005.avi"),
// and only in the directories the program writes them to. Nothing of a
// request ever becomes part of a path, and no symbolic link inside those
// directories is followed: a link named as a picture or video, or a
// timelapse folder's ".pictures" that is a link, is passed over and said
// once on the logger. Only the directories given may themselves be links.
class Media
{
public:
    struct Places
    {
        // Each "" (the working directory) or ending in "/".
        std::vector<std::string> pictureDirs;
        std::vector<std::string> videoDirs;
        // Folders whose timelapse folders ("20160102T030405Z", perhaps with
        // "-" and a label) hold videos, and pictures in their ".pictures/".
        std::vector<std::string> folderRoots = {};
    };

    struct File
    {
        std::string name;
        std::string path;
        std::uint64_t size = 0;
        Poco::Timestamp modified;
    };

    struct Video : File
    {
        std::int64_t frames = 0;
        double fps = 0;
        double seconds() const { return fps > 0 ? static_cast<double>(frames) / fps : 0; }
    };

    explicit Media(Places places, Poco::Logger* logger = nullptr);

    static bool isPictureName(const std::string& name);
    static bool isVideoName(const std::string& name);
    static bool isTimelapseFolderName(const std::string& name);
    // "20160102T030405": the first stamp of a video's name, which names the
    // newest video that begins there. A video that grows in place is renamed
    // at every period after its last picture; its first stamp stays, so that
    // a player or a download that names it so follows it across renames.
    static bool isVideoStart(const std::string& name);

    // Newest first (the names carry the time); a name in two directories is
    // listed once.
    std::vector<File> pictures() const;
    // Newest first; videos that cannot be read are left out.
    std::vector<Video> videos() const;

    std::optional<File> findPicture(const std::string& name) const;
    // By its name, or by its first stamp (see isVideoStart).
    std::optional<File> findVideo(const std::string& name) const;
    // The frames and rate of a video file; nothing when it cannot be read.
    std::optional<Video> describe(const File& file) const;
    // Every file of that picture or video name, in all of the directories.
    std::vector<File> findAll(const std::string& name) const;
    // The newest picture that is a whole JPEG.
    std::optional<File> latestPicture() const;

private:
    // The fixed directories and those of the timelapse folders now there.
    std::vector<std::string> pictureDirs() const;
    std::vector<std::string> videoDirs() const;
    std::vector<std::string> timelapseFolders() const;
    std::vector<File> list(const std::vector<std::string>& dirs, bool (*accept)(const std::string&)) const;
    std::optional<File> find(const std::vector<std::string>& dirs, const std::string& name) const;
    std::optional<File> findStart(const std::string& stamp) const;

    // A link met: said once on the logger.
    void skipped(const std::string& path) const;
    std::optional<File> regularFileIn(const std::string& dir, const std::string& name) const;

    const Places _places;
    Poco::Logger* _logger;
    // Frame counts and rates by path, size and time, so that a listing does
    // not open every video again.
    mutable std::mutex _mutex;
    mutable std::map<std::string, Video> _videoInfo;
    // Files with picture names that are no whole JPEG, by path, size and time.
    mutable std::map<std::string, std::pair<std::uint64_t, Poco::Timestamp>> _notPictures;
};
} // namespace Web
