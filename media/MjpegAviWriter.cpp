#include "media/MjpegAviWriter.h"

#include "media/FFmpegLog.h"
#include "media/FrameTime.h"
#include "media/Messages.h"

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
#include <sys/stat.h>
#include <unistd.h>

namespace
{
[[noreturn]] void notOpened()
{
    throw Poco::ApplicationException(Messages::videoNotOpened);
}

// The muxer writes through FFmpeg's buffered I/O onto our own descriptor, so
// that write errors carry the system's reason.
// 256 KB a write, as FFmpeg's own file output does.
constexpr int ioBufferSize = static_cast<int>(MjpegAviWriter::bufferSize);

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const uint8_t*;
#else
using IoBytes = uint8_t*;
#endif

int writeToFile(void* opaque, IoBytes bytes, int size)
{
    auto& output = *static_cast<MjpegAviWriter::Output*>(opaque);
    int done = 0;
    while (done < size)
    {
        const ssize_t n = ::write(output.fd, bytes + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        done += static_cast<int>(n);
    }
    return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence)
{
    const int fd = static_cast<MjpegAviWriter::Output*>(opaque)->fd;
    if (whence == AVSEEK_SIZE)
    {
        struct stat status;
        return ::fstat(fd, &status) == 0 ? status.st_size : AVERROR(errno);
    }
    const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}
} // namespace

void MjpegAviWriter::Deleter::operator()(AVFormatContext* context) const
{
    avformat_free_context(context);
}

void MjpegAviWriter::Deleter::operator()(AVIOContext* io) const
{
    av_freep(&io->buffer); // FFmpeg may have swapped the buffer it was given
    avio_context_free(&io);
}

void MjpegAviWriter::Deleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

MjpegAviWriter::MjpegAviWriter(const std::string& path, int fps, int width, int height) : _path(path)
{
    FFmpegLog::quiet();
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

    _output.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (_output.fd < 0)
        notOpened();
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!buffer)
        notOpened();
    _io.reset(avio_alloc_context(buffer, ioBufferSize, 1, &_output, nullptr, writeToFile, seekInFile));
    if (!_io)
    {
        av_free(buffer);
        notOpened();
    }
    context->pb = _io.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->flush_packets = 0; // the muxer would write after every frame
    if (avformat_write_header(context, nullptr) < 0)
        notOpened();
}

MjpegAviWriter::~MjpegAviWriter()
{
    if (_output.fd >= 0)
        ::close(_output.fd);
}

void MjpegAviWriter::fail(int error) const
{
    throw Poco::WriteFileException(std::string(Messages::videoNotWritten) + " to " + _path,
                                   FFmpegLog::describe(error));
}

void MjpegAviWriter::write(const unsigned char* jpeg, std::size_t size, std::optional<std::int64_t> micros)
{
    if (_output.fd < 0)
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
    // Right after the frame's chunk, which the muxer has written whole into
    // the I/O buffer; its index counts only the frames.
    if (result >= 0 && micros)
    {
        const auto time = FrameTime::chunk(*micros);
        avio_write(_io.get(), time.data(), static_cast<int>(time.size()));
    }
    // The I/O buffer hides write errors until it is flushed.
    if (result >= 0)
        result = _io->error;
    if (result < 0)
        fail(result);
    ++_frames;
}

void MjpegAviWriter::finish()
{
    if (_output.fd < 0)
        throw Poco::IllegalStateException("Video already finished");
    int result = av_write_trailer(_context.get());
    if (result >= 0)
    {
        avio_flush(_io.get());
        result = _io->error;
    }
    // Unlike a picture, the video is not synced before its rename: every
    // period writes it anew from the pictures, which are.
    if (::close(_output.fd) != 0 && result >= 0)
        result = AVERROR(errno);
    _output.fd = -1;
    if (result < 0)
        fail(result);
}
