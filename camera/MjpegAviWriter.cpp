#include "camera/MjpegAviWriter.h"

#include "camera/Messages.h"

#include <Poco/Exception.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace
{
// FFmpeg would print its complaints on the terminal, in the middle of the
// shell; our exceptions say what went wrong instead.
void quietFFmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string describe(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

[[noreturn]] void notOpened()
{
    throw Poco::ApplicationException(Messages::videoNotOpened);
}
} // namespace

void MjpegAviWriter::Deleter::operator()(AVFormatContext* context) const
{
    if (context->pb)
        avio_closep(&context->pb);
    avformat_free_context(context);
}

void MjpegAviWriter::Deleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

MjpegAviWriter::MjpegAviWriter(const std::string& path, int fps, int width, int height) : _path(path)
{
    quietFFmpeg();
    if (fps <= 0 || width <= 0 || height <= 0)
        notOpened();

    _packet.reset(av_packet_alloc());
    AVFormatContext* context = nullptr;
    if (!_packet || avformat_alloc_output_context2(&context, nullptr, "avi", nullptr) < 0 || !context)
        notOpened();
    _context.reset(context);

    AVStream* stream = avformat_new_stream(context, nullptr);
    if (!stream)
        notOpened();
    stream->time_base = AVRational{1, fps};
    stream->avg_frame_rate = AVRational{fps, 1};
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_MJPEG;
    parameters->codec_tag = MKTAG('M', 'J', 'P', 'G');
    parameters->width = width;
    parameters->height = height;

    // "file:" keeps a colon in the path from being read as a protocol name.
    if (avio_open(&context->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE) < 0)
        notOpened();
    if (avformat_write_header(context, nullptr) < 0)
        notOpened();
}

MjpegAviWriter::~MjpegAviWriter() = default;

void MjpegAviWriter::fail(int error) const
{
    throw Poco::WriteFileException(std::string(Messages::videoNotWritten) + " to " + _path, describe(error));
}

void MjpegAviWriter::write(const unsigned char* jpeg, std::size_t size)
{
    if (!_context || !_context->pb)
        throw Poco::IllegalStateException("Video already finished");
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        fail(AVERROR(EFBIG));

    // The muxer only copies the bytes into the file, so the packet points
    // into the caller's buffer instead of owning a copy (it has no buf).
    AVPacket* packet = _packet.get();
    packet->data = const_cast<unsigned char*>(jpeg);
    packet->size = static_cast<int>(size);
    packet->stream_index = 0;
    packet->pts = packet->dts = _frames;
    packet->duration = 1;
    packet->flags = AV_PKT_FLAG_KEY;
    packet->pos = -1;
    int result = av_write_frame(_context.get(), packet);
    packet->data = nullptr;
    packet->size = 0;
    // The file's buffer hides write errors until it is flushed.
    if (result >= 0)
        result = _context->pb->error;
    if (result < 0)
        fail(result);
    ++_frames;
}

void MjpegAviWriter::finish()
{
    if (!_context || !_context->pb)
        throw Poco::IllegalStateException("Video already finished");
    int result = av_write_trailer(_context.get());
    if (result >= 0)
        result = _context->pb->error;
    const int closed = avio_closep(&_context->pb);
    if (result >= 0)
        result = closed;
    if (result < 0)
        fail(result);

    // Unattended boards lose power: the video must be on disk before the
    // caller gives it its final name. FFmpeg does not sync, so sync the
    // closed file through a descriptor of our own.
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(AVERROR(errno));
    result = ::fsync(fd) == 0 ? 0 : AVERROR(errno);
    ::close(fd);
    if (result < 0)
        fail(result);
}
