#pragma once

#include <Poco/Logger.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Web
{
// Scaled copies of pictures for the gallery, kept in a hidden folder beside
// the pictures (".thumbnails/"), which is bounded in size: the oldest are
// removed once it passes its limit, and a thumbnail missing or older than
// its picture is made again. A ".thumbnails" that is a symbolic link is not
// used at all (nothing read, written or removed through it), and said once
// on the logger.
class Thumbnails
{
public:
    // Widths asked for are one of these; any other is refused, so that the
    // cache holds at most a few sizes of each picture.
    static constexpr int widths[] = {160, 320, 640};
    static bool allowedWidth(int width);

    static constexpr std::uint64_t defaultLimitBytes = 64ull << 20;
    explicit Thumbnails(std::uint64_t limitBytes = defaultLimitBytes, Poco::Logger* logger = nullptr);

    // The JPEG of the picture at path scaled to width, aspect kept; the
    // picture itself when it is no wider. Nothing when the picture cannot be
    // decoded. A cache that cannot be written is only not used.
    std::optional<std::vector<unsigned char>> get(const std::string& picturePath, int width) const;

    // Removes the thumbnails of a picture, as it is deleted.
    void forget(const std::string& picturePath) const;

    // The cache folder of the pictures in dir ("" or ending in "/").
    static std::string folderOf(const std::string& picturePath);

private:
    void trim(const std::string& folder) const;
    // Whether the folder is there to be used or made: not a link, nor a file.
    bool usable(const std::string& folder) const;

    const std::uint64_t _limitBytes;
    Poco::Logger* _logger;
    mutable std::mutex _mutex;
};
} // namespace Web
