#include "camera/Camera.h"

#include "camera/Messages.h"
#include "camera/MjpegStream.h"
#include "media/Jpeg.h"

#include <Poco/Exception.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

extern "C"
{
#include <libavutil/log.h>
}

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Camera
{
namespace
{
std::string testPattern(int width, int height)
{
    return "videotestsrc pattern=ball ! video/x-raw,width=" + std::to_string(width > 0 ? width : 640) +
           ",height=" + std::to_string(height > 0 ? height : 480) +
           " ! videoconvert ! video/x-raw,format=BGR ! appsink";
}

bool isDeviceIndex(const std::string& source)
{
    return !source.empty() && source.size() < 4 &&
           std::all_of(source.begin(), source.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A source that does not open is reported once, as our own exception; OpenCV
// and FFmpeg would otherwise also print the complaints of every backend they
// tried. OPENCV_LOG_LEVEL, when set, still wins.
void quietOpenCV()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       if (!std::getenv("OPENCV_LOG_LEVEL"))
                           cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
                       // OpenCV sets FFmpeg's log level itself when it first uses it, but
                       // leaves the callback alone.
                       av_log_set_callback([](void*, int, const char*, va_list) {});
                   });
}
// Files, image sequences and stream URLs. Letting OpenCV try every backend
// would also run gPhoto2's USB camera detection on each shot, which scans the
// bus for nothing and leaks doing so, and GStreamer's, which reports a stream
// it cannot reach with pages of warnings; GStreamer sources are given as
// pipelines instead.
void openFile(cv::VideoCapture& capture, const std::string& source, int timeoutMs)
{
    std::vector<int> params;
    if (timeoutMs > 0)
        params = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, timeoutMs, cv::CAP_PROP_READ_TIMEOUT_MSEC, timeoutMs};
    if (capture.open(source, cv::CAP_FFMPEG, params))
        return;
    for (const int backend : {cv::CAP_IMAGES, cv::CAP_OPENCV_MJPEG})
    {
        if (capture.open(source, backend))
            return;
    }
}

bool isFile(const std::string& source)
{
    return !isDeviceIndex(source) && source.rfind("/dev/video", 0) != 0 && source != "test" &&
           source.find(" ! ") == std::string::npos;
}
} // namespace

unsigned long long Settings::pixelBudget() const
{
    if (maxPixels > 0)
        return maxPixels;
    const unsigned long long mode = static_cast<unsigned long long>(width > 0 ? width : 0) *
                                    static_cast<unsigned long long>(height > 0 ? height : 0);
    return std::max(mode + mode / 4, defaultMaxPixels);
}

cv::VideoCapture open(const std::string& source)
{
    return open(Settings{source});
}

std::string shown(const std::string& source)
{
    const std::size_t scheme = source.find("://");
    if (scheme == std::string::npos)
        return source;
    const std::size_t host = scheme + 3;
    const std::size_t end = std::min(source.find_first_of("/?#", host), source.size());
    const std::size_t at = source.rfind('@', end);
    if (at == std::string::npos || at < host)
        return source;
    const std::size_t colon = source.find(':', host);
    if (colon == std::string::npos || colon > at)
        return source;
    return source.substr(0, colon + 1) + "***" + source.substr(at);
}

bool isLive(const std::string& source)
{
    return !isFile(source) || source.find("://") != std::string::npos;
}

namespace
{
bool isMjpeg(const cv::VideoCapture& capture)
{
    const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    // FFmpeg names the codec "mjpeg" where the container gives no tag (a
    // stream, an image sequence); AVI files tag it MJPG.
    for (const char* tag : {"MJPG", "mjpe", "jpeg", "JPEG"})
    {
        if (fourcc == cv::VideoWriter::fourcc(tag[0], tag[1], tag[2], tag[3]))
            return true;
    }
    return false;
}

bool isDevice(const std::string& source)
{
    return isDeviceIndex(source) || source.rfind("/dev/video", 0) == 0;
}
} // namespace

cv::VideoCapture open(const Settings& settings, int timeoutMs, bool& jpeg)
{
    jpeg = false;
    cv::VideoCapture capture = open(settings, timeoutMs);
    if (settings.format == Settings::Format::Raw)
        return capture;
    try
    {
        if (isDevice(settings.source))
        {
            // A device that offers Motion-JPEG switches to it; the driver
            // keeps its format when it does not. Without conversion the
            // capture library hands over the device's buffer as it is.
            capture.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
            if (isMjpeg(capture) && capture.set(cv::CAP_PROP_CONVERT_RGB, 0))
            {
                // One frame, dropped as a warm-up frame would be, says
                // whether the buffer really comes as it is: one row of
                // bytes that starts a JPEG. Otherwise the library converts.
                cv::Mat probe;
                jpeg = capture.read(probe) && probe.rows == 1 && probe.type() == CV_8UC1 &&
                       probe.total() > 2 && probe.data[0] == 0xFF && probe.data[1] == 0xD8;
                if (!jpeg)
                    capture.set(cv::CAP_PROP_CONVERT_RGB, 1);
            }
            if (!jpeg && settings.format == Settings::Format::Mjpeg)
                throw Poco::ApplicationException(Messages::cameraNotOpened);
        }
        else if (capture.getBackendName() == "FFMPEG" && isMjpeg(capture))
            jpeg = capture.set(cv::CAP_PROP_FORMAT, -1);
    }
    catch (const cv::Exception&)
    {
        jpeg = false;
    }
    return capture;
}

cv::VideoCapture open(const Settings& settings, int timeoutMs)
{
    const std::string& source = settings.source;
    quietOpenCV();
    cv::VideoCapture capture;
    try
    {
        if (isDeviceIndex(source))
            capture.open(std::stoi(source), cv::CAP_V4L2);
        else if (source.rfind("/dev/video", 0) == 0)
            capture.open(source, cv::CAP_V4L2);
        else if (source == "test")
            // The pattern is made at the requested size, as a camera would.
            capture.open(testPattern(settings.width, settings.height), cv::CAP_GSTREAMER);
        else if (source.find(" ! ") != std::string::npos)
            capture.open(source, cv::CAP_GSTREAMER);
        else
            openFile(capture, source, timeoutMs);
    }
    catch (const cv::Exception&)
    {
        capture.release();
    }
    if (!capture.isOpened())
        throw Poco::ApplicationException(Messages::cameraNotOpened);
    if (settings.width > 0)
        capture.set(cv::CAP_PROP_FRAME_WIDTH, settings.width);
    if (settings.height > 0)
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, settings.height);
    for (int i = 0; i < settings.warmup; ++i)
        capture.grab();
    return capture;
}

namespace
{
// Pixels from a file or stream of JPEGs are decoded here rather than by
// FFmpeg's decoder, which allocates whatever size a frame's header claims
// (2.6 GB for a 1 KB frame claiming 16000x16000) and, as OpenCV sets it up,
// takes no limit from outside: OPENCV_FFMPEG_CAPTURE_OPTIONS reaches the
// demuxer only. A device asked for raw gives the pixels of its own format.
Settings compressedWhereJpeg(Settings settings)
{
    if (settings.format == Settings::Format::Raw && !isDevice(settings.source))
        settings.format = Settings::Format::Auto;
    return settings;
}

class CaptureSource : public Source
{
public:
    CaptureSource(const Settings& settings, int timeoutMs)
        : _decode(settings.format == Settings::Format::Raw && !isDevice(settings.source)),
          _budget(settings.pixelBudget()), _capture(open(compressedWhereJpeg(settings), timeoutMs, _jpeg))
    {
    }

    bool read(cv::Mat& image, std::vector<unsigned char>& jpeg) override
    {
        if (!_capture.read(image) || image.empty())
            return false;
        // The frame as the source sent it comes as one row of bytes; a
        // capture that gives pixels after all (a driver that did not keep
        // its buffer) gives pixels.
        if (_jpeg && image.rows == 1 && image.type() == CV_8UC1)
        {
            jpeg.assign(image.ptr<unsigned char>(), image.ptr<unsigned char>() + image.total());
            image.release();
            // One over the budget stays a JPEG, for the feed to refuse.
            if (_decode && Jpeg::withinBudget(jpeg.data(), jpeg.size(), _budget))
            {
                image = cv::imdecode(jpeg, cv::IMREAD_COLOR);
                jpeg.clear();
            }
        }
        return true;
    }
    bool compressed() const override { return _jpeg && !_decode; }
    double fps() const override { return _capture.get(cv::CAP_PROP_FPS); }

private:
    const bool _decode; // pixels wanted from a source of JPEGs
    const unsigned long long _budget;
    bool _jpeg = false;
    cv::VideoCapture _capture;
};

class StreamSource : public Source
{
public:
    explicit StreamSource(std::unique_ptr<MjpegStream> stream) : _stream(std::move(stream)) {}

    bool read(cv::Mat&, std::vector<unsigned char>& jpeg) override { return _stream->read(jpeg); }
    bool compressed() const override { return true; }
    double fps() const override { return 0; }

private:
    std::unique_ptr<MjpegStream> _stream;
};
} // namespace

std::unique_ptr<Source> openSource(const Settings& settings, int timeoutMs)
{
    if (!MjpegStream::handles(settings.source))
        return std::make_unique<CaptureSource>(settings, timeoutMs);
    // Without a bound the reader would wait on a dead peer for ever.
    const std::chrono::milliseconds timeout(timeoutMs > 0 ? timeoutMs : 10000);
    // FFmpeg's HTTP reader follows up to 8 redirects to any host and cannot
    // be told not to: the own reader asks first, also when pixels are
    // wanted, follows the redirects it allows, and hands FFmpeg where they
    // led.
    Settings resolved = settings;
    auto stream = MjpegStream::open(settings.source, timeout, settings.followRedirects, &resolved.source);
    if (stream && settings.format != Settings::Format::Raw)
    {
        std::vector<unsigned char> dropped;
        for (int i = 0; i < settings.warmup && stream->read(dropped); ++i)
        {
        }
        return std::make_unique<StreamSource>(std::move(stream));
    }
    stream.reset();
    return std::make_unique<CaptureSource>(resolved, timeoutMs);
}
} // namespace Camera
