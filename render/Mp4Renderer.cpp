#include "render/Mp4Renderer.h"

#include "media/AtomicFile.h"
#include "media/FFmpegLog.h"
#include "media/Jpeg.h"
#include "media/JpegDecoder.h"
#include "render/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace Render
{
namespace
{
struct Free
{
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
    void operator()(AVFormatContext* context) const
    {
        // The file was opened by avio_open: closed here unless finished.
        if (context->pb && !(context->oformat->flags & AVFMT_NOFILE))
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using CodecContext = std::unique_ptr<AVCodecContext, Free>;
using Frame = std::unique_ptr<AVFrame, Free>;
using Packet = std::unique_ptr<AVPacket, Free>;
using Scaler = std::unique_ptr<SwsContext, Free>;
using OutputContext = std::unique_ptr<AVFormatContext, Free>;

const char* const encoders[] = {"auto", "libx264", "h264_v4l2m2m", "libopenh264"};

// Even and at least 2: yuv420p keeps one colour sample for 2x2 pixels.
int evenDown(int side)
{
    return std::max(2, side & ~1);
}

// The bit rate for encoders without a constant-quality mode: about 0.1 bit
// a pixel at quality 23, twice as many every 6 steps better, as x264's CRF
// roughly goes.
std::int64_t bitRateFor(int quality, int width, int height, int fps)
{
    const double bitsPerPixel = 0.1 * std::pow(2.0, (23 - quality) / 6.0);
    return static_cast<std::int64_t>(bitsPerPixel * width * height * fps);
}

// Opens the encoder by name for the film, or returns null with why.
CodecContext openEncoder(const std::string& name, const Mp4Renderer::Config& config, int width, int height,
                         std::string& why)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec)
    {
        why = "not in this FFmpeg";
        return nullptr;
    }
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context)
    {
        why = FFmpegLog::describe(AVERROR(ENOMEM));
        return nullptr;
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, config.fps};
    context->framerate = AVRational{config.fps, 1};
    context->sample_aspect_ratio = AVRational{1, 1};
    // A key frame every two seconds: a phone seeks to one of them.
    context->gop_size = 2 * config.fps;
    // swscale's conversion: BT.601, limited range.
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;
    // MP4 keeps the decoder's set-up once, in its header.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (name == "libx264")
    {
        av_opt_set(context->priv_data, "preset", config.preset.c_str(), 0);
        av_opt_set_double(context->priv_data, "crf", config.quality, 0);
    }
    else
        context->bit_rate = bitRateFor(config.quality, width, height, config.fps);
    const int result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0)
    {
        why = FFmpegLog::describe(result);
        return nullptr;
    }
    return context;
}

// One picture decoded to BGR: empty when it cannot be read or decoded.
cv::Mat decodePicture(const std::string& path, int width, std::vector<unsigned char>& bytes)
{
    if (Timer::readWholeFile(path, bytes) != Timer::Read::ok)
        return cv::Mat();
    return Jpeg::decodeScaled(bytes.data(), bytes.size(), width, false, Jpeg::maxFilePixels);
}
} // namespace

Mp4Renderer::Mp4Renderer(Config config, Poco::Logger& logger) : _config(std::move(config)), _logger(logger)
{
    if (_config.fps < 1 || _config.fps > 240)
        throw Poco::InvalidArgumentException(Messages::badFrameRate, std::to_string(_config.fps));
    if (_config.width != 0 && (_config.width < 16 || _config.width > 8192))
        throw Poco::InvalidArgumentException(Messages::badWidth, std::to_string(_config.width));
    if (_config.quality < 0 || _config.quality > 51)
        throw Poco::InvalidArgumentException(Messages::badQuality, std::to_string(_config.quality));
    if (std::find(std::begin(encoders), std::end(encoders), _config.encoder) == std::end(encoders))
        throw Poco::InvalidArgumentException(Messages::unknownEncoder, _config.encoder);
    if (_config.pictures.empty())
        throw Poco::InvalidArgumentException(Messages::noPictureInSpan);
}

Mp4Renderer::Result Mp4Renderer::render(const std::atomic<bool>& cancel, const Progress& progress,
                                        const Started& started)
{
    FFmpegLog::quiet();
    Result result;
    const int total = static_cast<int>(_config.pictures.size());
    int done = 0;
    const auto advance = [&]
    {
        ++done;
        if (progress)
            progress(done, total);
    };
    std::vector<unsigned char> bytes;
    const auto skip = [&](const std::string& path)
    {
        _logger.warning(std::string(Messages::pictureSkipped) + path + Messages::pictureUnreadable);
        ++result.skipped;
        advance();
    };

    // The next picture that decodes into image, skipping those that do
    // not; false when cancelled, image empty when none is left.
    std::size_t next = 0;
    cv::Mat image;
    const auto decodeNext = [&]
    {
        image.release();
        for (; next < _config.pictures.size() && image.empty(); ++next)
        {
            if (cancel)
                return false;
            image = decodePicture(_config.pictures[next], _config.width, bytes);
            if (image.empty())
                skip(_config.pictures[next]);
        }
        return true;
    };

    // The first picture that decodes sets the film's size.
    if (!decodeNext())
    {
        result.cancelled = true;
        return result;
    }
    if (image.empty())
        throw Poco::DataException(Messages::noPictureReadable);
    if (_config.width > 0)
    {
        result.width = evenDown(_config.width);
        result.height = evenDown(
            static_cast<int>(std::lround(static_cast<double>(image.rows) * _config.width / image.cols)));
    }
    else
    {
        result.width = evenDown(image.cols);
        result.height = evenDown(image.rows);
    }

    std::string why;
    CodecContext encoder;
    if (_config.encoder == "auto")
    {
        encoder = openEncoder("h264_v4l2m2m", _config, result.width, result.height, why);
        if (encoder)
            result.encoder = "h264_v4l2m2m";
        else
            _logger.notice(std::string(Messages::encoderFallback) + why + Messages::encoderFallbackTo);
    }
    if (!encoder)
    {
        result.encoder = _config.encoder == "auto" ? "libx264" : _config.encoder;
        encoder = openEncoder(result.encoder, _config, result.width, result.height, why);
        if (!encoder)
            throw Poco::IOException(Messages::encoderUnavailable + result.encoder, why);
    }
    if (started)
        started(result.encoder);

    // Declared before the output, so that it is removed after the output
    // closed it, on every way out.
    AtomicFile::Temporary temporary(_config.output);
    const auto failed = [&](int error)
    {
        throw Poco::WriteFileException(std::string(Messages::filmNotWritten) + " to " + _config.output,
                                       FFmpegLog::describe(error));
    };

    AVFormatContext* rawOutput = nullptr;
    int status = avformat_alloc_output_context2(&rawOutput, nullptr, "mp4", temporary.name().c_str());
    if (status < 0 || !rawOutput)
        failed(status < 0 ? status : AVERROR(ENOMEM));
    OutputContext output(rawOutput);
    AVStream* stream = avformat_new_stream(rawOutput, nullptr);
    if (!stream)
        failed(AVERROR(ENOMEM));
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;
    if ((status = avcodec_parameters_from_context(stream->codecpar, encoder.get())) < 0)
        failed(status);
    if ((status = avio_open(&rawOutput->pb, temporary.name().c_str(), AVIO_FLAG_WRITE)) < 0)
        failed(status);
    AVDictionary* options = nullptr;
    // The index ahead of the data: a browser plays while it downloads.
    av_dict_set(&options, "movflags", "+faststart", 0);
    status = avformat_write_header(rawOutput, &options);
    av_dict_free(&options);
    if (status < 0)
        failed(status);

    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !packet)
        failed(AVERROR(ENOMEM));
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = result.width;
    frame->height = result.height;
    if ((status = av_frame_get_buffer(frame.get(), 0)) < 0)
        failed(status);

    // Writes what the encoder has ready; null frame: the rest, at the end.
    const auto encode = [&](AVFrame* input)
    {
        int sent = avcodec_send_frame(encoder.get(), input);
        if (sent < 0)
            failed(sent);
        for (;;)
        {
            const int received = avcodec_receive_packet(encoder.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            if (received < 0)
                failed(received);
            // FFmpeg 5's encoders leave the duration unset; without it the
            // last frame would have none and the film be a frame short.
            if (packet->duration == 0)
                packet->duration = 1;
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int written = av_interleaved_write_frame(rawOutput, packet.get());
            if (written < 0)
                failed(written);
        }
    };

    SwsContext* scaler = nullptr;
    Scaler ownScaler;
    while (!image.empty())
    {
        // A picture of another size gets a scaler of its own; the cached
        // one is kept while sizes repeat.
        scaler =
            sws_getCachedContext(ownScaler.release(), image.cols, image.rows, AV_PIX_FMT_BGR24, result.width,
                                 result.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        ownScaler.reset(scaler);
        if (!scaler)
            failed(AVERROR(ENOMEM));
        if ((status = av_frame_make_writable(frame.get())) < 0)
            failed(status);
        const std::uint8_t* source[1] = {image.data};
        const int sourceStride[1] = {static_cast<int>(image.step[0])};
        sws_scale(scaler, source, sourceStride, 0, image.rows, frame->data, frame->linesize);
        frame->pts = result.frames;
        encode(frame.get());
        ++result.frames;
        advance();

        if (!decodeNext())
        {
            result.cancelled = true;
            return result;
        }
    }
    if (cancel)
    {
        result.cancelled = true;
        return result;
    }
    encode(nullptr);
    if ((status = av_write_trailer(rawOutput)) < 0)
        failed(status);
    if ((status = avio_closep(&rawOutput->pb)) < 0)
        failed(status);
    output.reset();

    // On the card before it takes the final name: a power cut after the
    // rename must not leave an empty film there.
    {
        const int fd = ::open(temporary.name().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
        {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            failed(AVERROR(error));
        }
        ::close(fd);
    }
    temporary.commit(_config.output, Messages::filmNotWritten);
    Timer::syncDirectory(Timer::directoryOf(_config.output));
    return result;
}
} // namespace Render
