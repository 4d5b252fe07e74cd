/*
 * Reads a finished video back in several ways and compares it with the JPEG files it was made
 * from. demux() collects the undecoded packets, frameTimes() asks the project's own AVI code for
 * the time of each frame, and expectVideoHolds() combines both with a decoding by OpenCV. Its
 * checks go from exact bytes to similar pixels, and a fatal one returns early so that later loops
 * can index by picture.
 */
#include "tests/support/Demux.h"

#include "tests/support/Process.h"

#include "media/AviFrames.h"
#include "media/FrameTime.h"

#include <Poco/DateTimeParser.h>
#include <Poco/Path.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace TestSupport
{
Demuxed demux(const std::string& path)
{
    Demuxed result;
    av_log_set_level(AV_LOG_ERROR);
    // A null context makes avformat_open_input allocate one, and it frees that itself on failure,
    // so the early return has nothing to close.
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0)
        return result;
    if (avformat_find_stream_info(context, nullptr) >= 0)
    {
        const int index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0)
        {
            result.opened = true;
            const AVStream* stream = context->streams[index];
            // An average rate that is not known has numerator 0; the stream's r_frame_rate is used
            // then. The rate is a fraction: 25/1 becomes 25.0.
            result.fps = av_q2d(stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate);
            result.width = stream->codecpar->width;
            result.height = stream->codecpar->height;
            result.declaredFrames = stream->nb_frames;
            AVPacket* packet = av_packet_alloc();
            while (av_read_frame(context, packet) >= 0)
            {
                // The bytes are copied because the packet's buffer may go with the unref below,
                // which packets of other streams need too.
                if (packet->stream_index == index)
                    result.packets.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
    }
    avformat_close_input(&context);
    return result;
}

std::vector<std::optional<std::int64_t>> frameTimes(const std::string& video)
{
    std::vector<std::optional<std::int64_t>> times;
    const int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return times;
    const OdmlAvi::FileSource source(fd);
    // No frame count is asked for: n goes up until find() has nothing, so the size of the result
    // is the number of frames found.
    for (std::uint64_t n = 0;; ++n)
    {
        const auto ref = AviFrames::find(source, n);
        if (!ref)
            break;
        times.push_back(FrameTime::after(source, *ref));
    }
    ::close(fd);
    return times;
}

std::int64_t pictureNameMicros(const std::string& picture)
{
    int zone = 0;
    // Names carry whole seconds, so the result is a multiple of 1000000: a stamp of
    // 19700101T000010Z gives 10000000.
    return Poco::DateTimeParser::parse("IMG_%Y%m%dT%H%M%SZ.jpg", Poco::Path(picture).getFileName(), zone)
        .timestamp()
        .epochMicroseconds();
}

void expectVideoHolds(const std::string& video, const std::vector<std::string>& pictures, int fps)
{
    const Demuxed demuxed = demux(video);
    ASSERT_TRUE(demuxed.opened) << video;
    ASSERT_FALSE(pictures.empty());
    const cv::Mat first = cv::imread(pictures[0], cv::IMREAD_COLOR);
    EXPECT_EQ(demuxed.fps, fps) << video;
    EXPECT_EQ(demuxed.width, first.cols) << video;
    EXPECT_EQ(demuxed.height, first.rows) << video;
    EXPECT_EQ(demuxed.declaredFrames, static_cast<long long>(pictures.size())) << video;
    // Fatal, unlike the checks above, because the loop below uses one index for both lists.
    ASSERT_EQ(demuxed.packets.size(), pictures.size()) << video;
    for (std::size_t i = 0; i < pictures.size(); ++i)
    {
        const std::string file = readFile(pictures[i]);
        const std::vector<unsigned char> bytes(file.begin(), file.end());
        // Compared inside EXPECT_TRUE so that a failure names the packet and the picture instead
        // of printing two whole JPEGs.
        EXPECT_TRUE(bytes == demuxed.packets[i])
            << "packet " << i << " of " << video << " is not " << pictures[i];
    }
    const std::vector<std::optional<std::int64_t>> times = frameTimes(video);
    ASSERT_EQ(times.size(), pictures.size()) << video;
    // A frame without a time holds nullopt, which never equals an optional with a value, so it
    // fails here too.
    for (std::size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(times[i], std::optional<std::int64_t>(pictureNameMicros(pictures[i])))
            << "the time of frame " << i << " of " << video << " is not that of " << pictures[i];

    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened()) << video;
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), fps);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_COUNT), static_cast<double>(pictures.size()));
    // FFmpeg's decoder and colour conversion differ from libjpeg's in the
    // last bits, so a frame is known by being far closer to its picture
    // than to the others.
    std::vector<cv::Mat> images;
    for (const std::string& picture : pictures)
        images.push_back(cv::imread(picture, cv::IMREAD_COLOR));
    // Mean absolute difference per channel value: for 160x120 the sum is divided by 57600.
    // cv::norm throws on unequal sizes, so these get a distance larger than any real one.
    const auto distance = [](const cv::Mat& a, const cv::Mat& b)
    { return a.size() == b.size() ? cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * 3) : 1e9; };
    std::size_t frames = 0;
    for (cv::Mat frame; capture.read(frame); ++frames)
    {
        // Surplus frames are not compared, as they have no picture, but still counted, so the
        // check after the loop reports them.
        if (frames >= images.size())
            continue;
        const double own = distance(frame, images[frames]);
        EXPECT_LT(own, 24) << "frame " << frames << " of " << video << " is not " << pictures[frames];
        for (std::size_t other = 0; other < images.size(); ++other)
        {
            // Pictures with the same bytes are equally far from the frame and would fail the
            // strict comparison, so they are left out.
            if (other != frames &&
                TestSupport::readFile(pictures[other]) != TestSupport::readFile(pictures[frames]))
            {
                EXPECT_LT(own, distance(frame, images[other]))
                    << "frame " << frames << " of " << video << " looks like " << pictures[other];
            }
        }
    }
    EXPECT_EQ(frames, pictures.size()) << video;
}
} // namespace TestSupport
