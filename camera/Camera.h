#pragma once

#include <opencv2/videoio.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Camera
{
// The source used when nothing else is chosen: the first capture device.
constexpr const char* defaultSource = "0";

// How to open the camera and take a picture with it. Zero means the
// driver's or encoder's default.
struct Settings
{
    std::string source = defaultSource;
    int width = 0; // requested frame size; the driver may choose the nearest
    int height = 0;
    int warmup = 0;  // frames read and dropped before the shot, while exposure settles
    int quality = 0; // JPEG quality, 1 to 100
    // What a capture device is asked for: Motion-JPEG when it offers it
    // (Auto), Motion-JPEG or nothing (Mjpeg), or its pixels (Raw). Raw also
    // has a feed decode a Motion-JPEG file or stream instead of keeping its
    // JPEGs.
    enum class Format
    {
        Auto,
        Mjpeg,
        Raw
    };
    Format format = Format::Auto;
    // Pixels a frame may claim before it is decoded; 0 for the default (see
    // pixelBudget()).
    unsigned long long maxPixels = 0;
    // Whether a stream URL's redirect may lead to another host.
    bool followRedirects = false;

    // maxPixels, or by default the larger of 1.25 x width x height (when
    // both are set) and defaultMaxPixels.
    unsigned long long pixelBudget() const;
};

// A 4K camera (4096x2160, 8.8 MP) with room: 12,000,000 pixels. A
// progressive JPEG of that size costs a decoder under 100 MB.
constexpr unsigned long long defaultMaxPixels = 12000000;

// Opens a capture source. A source is one of
//   - a device index ("0") or a device path ("/dev/video2"), opened with V4L2;
//   - "test", the built-in moving test pattern, 640x480 unless the settings
//     ask for another size;
//   - a GStreamer pipeline, recognised by " ! ", ending in appsink;
//   - anything else (a video file, an image sequence such as "frames/%03d.png",
//     a stream URL), opened the way OpenCV opens it.
// Throws Poco::ApplicationException "Camera could not be opened!" when the
// source does not open.
cv::VideoCapture open(const std::string& source);

// Opens settings.source, requests the frame size and drops the warm-up
// frames; throws like open(source). A positive timeoutMs bounds the open and
// each read of a stream URL, whose library would otherwise wait on a dead
// peer for half a minute.
cv::VideoCapture open(const Settings& settings, int timeoutMs = 0);

// As open(settings, timeoutMs), and for a source that delivers Motion-JPEG
// (a file, a stream URL, an image sequence of JPEGs, a device giving MJPEG)
// sets the capture to hand over each frame's JPEG bytes undecoded, as one
// row of bytes, unless settings.format is Raw; jpeg says whether it did.
cv::VideoCapture open(const Settings& settings, int timeoutMs, bool& jpeg);

// An open source as a feed reads it, frame after frame: pixels, or for a
// compressed() source each frame's JPEG as the source delivered it.
class Source
{
public:
    virtual ~Source() = default;
    // One frame, in image or, compressed, in jpeg (which may still be cut
    // short or padded: the caller checks it); false when none came.
    virtual bool read(cv::Mat& image, std::vector<unsigned char>& jpeg) = 0;
    virtual bool compressed() const = 0;
    // The rate a file says it plays at, 0 when it does not say.
    virtual double fps() const = 0;
};

// Opens settings.source for a feed, as open(settings, timeoutMs, jpeg)
// does, warm-up frames dropped. A Motion-JPEG stream over plain HTTP is read
// by a reader of its own (see MjpegStream) unless settings.format is Raw;
// an answer that reader does not take goes to open(settings, ...).
std::unique_ptr<Source> openSource(const Settings& settings, int timeoutMs);

// The source as logs, status lines and pages show it: the password of a
// URL's login (scheme://user:password@host/...) replaced by "***".
std::string shown(const std::string& source);

// Whether the source delivers frames in real time (a device, a pipeline, a
// stream) rather than as fast as they are read (a video file, an image
// sequence).
bool isLive(const std::string& source);
} // namespace Camera
