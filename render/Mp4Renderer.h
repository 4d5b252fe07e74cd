#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace Poco
{
class Logger;
}

namespace Render
{
// Encodes JPEG pictures into an H.264 MP4 that phones and browsers play:
// yuv420p, the index ahead of the data ("faststart") so that playback starts
// while the file downloads. All in process, through FFmpeg's libraries.
//
// The film is written under a hidden temporary name beside the output (see
// AtomicFile) and renamed over it only when whole: a failure or a cancel
// removes the temporary, so the output is either the whole film or left as
// it was. A kill leaves the temporary, for Timer::removeStaleTemporaries.
//
// The first picture that decodes sets the film's size (its own, or the
// width asked with its proportions), evened down, since yuv420p halves
// both sides for colour; the pictures after it are scaled to that size
// whatever theirs. A picture that cannot be read or decoded, or claims more
// than Jpeg::maxFilePixels, is skipped with a log line. Pictures are decoded
// one at a time, at the smallest of the JPEG decoder's reduced scales that
// still covers the width asked, so memory stays bounded whatever the span.
class Mp4Renderer
{
public:
    struct Config
    {
        std::vector<std::string> pictures; // the frames, in order
        std::string output;                // the film, e.g. "timelapse/20160102.mp4"
        int fps = 24;                      // 1 to 240
        int width = 0;                     // 0: the first picture's; else 16 to 8192, evened
        int quality = 23;                  // CRF-like: 0 (best) to 51, 23 a sane default
        // auto | libx264 | h264_v4l2m2m | libopenh264. auto takes the board's
        // hardware encoder when it opens, else libx264, saying why once.
        std::string encoder = "auto";
        // libx264's preset: a board's CPU favours the faster ones.
        std::string preset = "veryfast";
    };

    // Frames done (encoded or skipped) of the total, after each picture.
    using Progress = std::function<void(int done, int total)>;
    // The encoder taken, once it is open and before the first frame.
    using Started = std::function<void(const std::string& encoder)>;

    struct Result
    {
        bool cancelled = false;
        int frames = 0;      // in the film
        int skipped = 0;     // pictures that could not be read
        std::string encoder; // the one that encoded it
        int width = 0;
        int height = 0;
    };

    // Throws Poco::InvalidArgumentException for a setting out of range, an
    // unknown encoder or no picture at all.
    Mp4Renderer(Config config, Poco::Logger& logger);

    // Writes the film. cancel is looked at before each picture; once set,
    // the temporary goes and the result says cancelled. Throws
    // Poco::Exception with the reason (an encoder that does not open, no
    // picture readable, a write error) after removing the temporary.
    Result render(const std::atomic<bool>& cancel, const Progress& progress = Progress(),
                  const Started& started = Started());

    const Config& config() const { return _config; }

private:
    Config _config;
    Poco::Logger& _logger;
};
} // namespace Render
