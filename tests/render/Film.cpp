/*
 * Draws the pictures the render tests start from and reads finished films back for checking. A
 * picture depends only on its index and size, so a test can draw the expected one again and
 * compare it with a decoded frame. Decoding runs the whole video stream through FFmpeg but keeps
 * just the first and last frames, as BGR copies. A film that can't be opened comes back with
 * opened still false.
 */
#include "tests/render/Film.h"

#include "tests/support/Process.h"

#include <Poco/DirectoryIterator.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <fstream>

namespace RenderTest
{
cv::Mat picture(int width, int height, int i)
{
    // For i from 0 up, blue and green stay within 30 to 229 and red within 56 to 255. Picture 0 is
    // (30, 30, 255) and picture 1 is (67, 101, 242).
    cv::Mat image(height, width, CV_8UC3,
                  cv::Scalar((i * 37) % 200 + 30, (i * 71) % 200 + 30, (255 - i * 13 % 200)));
    const int side = std::max(8, height / 4);
    // At 320x240 the side is 60 and x stays below 260, wrapping at i = 24, where 264 becomes 4.
    // The floor of 1 keeps the modulo from dividing by zero when the picture is only as wide as
    // the square.
    const int x = (i * 11) % std::max(1, width - side);
    cv::rectangle(image, cv::Rect(x, height / 3, side, side), cv::Scalar(255, 255, 255), cv::FILLED);
    return image;
}

std::vector<std::string> plant(const std::string& dir, int count, int width, int height, int startSecond)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
    {
        // Seconds since midnight, 11045 for the first picture by default. The hour wraps at 24 but
        // the date in the name is fixed, so names keep rising only up to 23:59:59.
        const int second = 3 * 3600 + 4 * 60 + 5 + startSecond + i;
        char name[64];
        std::snprintf(name, sizeof name, "IMG_20160102T%02d%02d%02dZ.jpg", second / 3600 % 24,
                      second / 60 % 60, second % 60);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", picture(width, height, startSecond + i), jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
        std::ofstream(dir + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        paths.push_back(dir + name);
    }
    return paths;
}

namespace
{
cv::Mat toBgr(const AVFrame* frame)
{
    cv::Mat image(frame->height, frame->width, CV_8UC3);
    SwsContext* scaler =
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                       frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    std::uint8_t* target[1] = {image.data};
    const int stride[1] = {static_cast<int>(image.step[0])};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, target, stride);
    sws_freeContext(scaler);
    return image;
}
} // namespace

Film decode(const std::string& path)
{
    Film film;
    const std::string bytes = TestSupport::readFile(path);
    const std::size_t moov = bytes.find("moov");
    const std::size_t mdat = bytes.find("mdat");
    film.moovFirst = moov != std::string::npos && mdat != std::string::npos && moov < mdat;

    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return film;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int index = avformat_find_stream_info(format, nullptr) >= 0
                          ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    if (index >= 0)
    {
        const AVStream* stream = format->streams[index];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, stream->codecpar);
        if (codec && avcodec_open2(decoder, codec, nullptr) >= 0)
        {
            film.opened = true;
            film.codec = avcodec_get_name(stream->codecpar->codec_id);
            const char* pixels = av_get_pix_fmt_name(static_cast<AVPixelFormat>(stream->codecpar->format));
            film.pixelFormat = pixels ? pixels : "";
            film.width = stream->codecpar->width;
            film.height = stream->codecpar->height;
            film.seconds = stream->duration * av_q2d(stream->time_base);
            const auto drain = [&]
            {
                // Ends when the decoder wants more input or is finished, both of which are
                // negative results. Which frame is the last isn't known in advance, so each one
                // overwrites film.last.
                while (avcodec_receive_frame(decoder, frame) >= 0)
                {
                    if (film.frames == 0)
                        film.first = toBgr(frame);
                    film.last = toBgr(frame);
                    ++film.frames;
                }
            };
            while (av_read_frame(format, packet) >= 0)
            {
                if (packet->stream_index == index)
                    avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
                drain();
            }
            // A null packet tells the decoder that the input has ended, and makes it hand out the
            // frames it still holds back for reordering. Without it the count could fall short and
            // film.last could be an earlier picture.
            avcodec_send_packet(decoder, nullptr);
            drain();
        }
    }
    avcodec_free_context(&decoder);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return film;
}

double meanDifference(const cv::Mat& a, const cv::Mat& b)
{
    // The largest possible difference stands for pictures that can't be compared, so a check for a
    // small difference fails on them.
    if (a.empty() || a.size() != b.size())
        return 255;
    return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * 3);
}

std::vector<std::string> hiddenFiles(const std::string& dir)
{
    std::vector<std::string> hidden;
    for (Poco::DirectoryIterator it(dir), end; it != end; ++it)
    {
        if (!it.name().empty() && it.name()[0] == '.')
            hidden.push_back(it.name());
    }
    return hidden;
}
} // namespace RenderTest
