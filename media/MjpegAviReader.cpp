#include "media/MjpegAviReader.h"

#include "media/FFmpegLog.h"

#include <Poco/Exception.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <mutex>

namespace
{
// Smallest a frame's chunk can be: its header and the shortest JPEG.
constexpr std::int64_t minFrameBytes = 8 + 4;

// The header's frame count (dwLength, or OpenDML's dwTotalFrames) is only a
// claim: a forged one says 4,294,967,295. What the index holds is the count;
// without an index, the most the file's size has room for bounds the claim.
std::int64_t frameCount(AVFormatContext& context, const AVStream& stream)
{
    const std::int64_t claimed = std::max<std::int64_t>(stream.nb_frames, 0);
    const int indexed = avformat_index_get_entries_count(&stream);
    if (indexed > 0)
        return claimed > 0 ? std::min<std::int64_t>(claimed, indexed) : indexed;
    const std::int64_t size = context.pb ? avio_size(context.pb) : -1;
    return size > 0 ? std::min(claimed, size / minFrameBytes) : 0;
}
} // namespace

void MjpegAviReader::Deleter::operator()(AVFormatContext* context) const
{
    avformat_close_input(&context);
}

void MjpegAviReader::Deleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

MjpegAviReader::MjpegAviReader(const std::string& path) : _path(path)
{
    FFmpegLog::quiet();
    // "file:" so that no part of the name is taken for another protocol.
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, ("file:" + path).c_str(), av_find_input_format("avi"), nullptr) < 0)
        throw Poco::OpenFileException(path);
    _context.reset(context);
    _packet.reset(av_packet_alloc());
    for (unsigned i = 0; i < context->nb_streams; ++i)
    {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            stream->codecpar->codec_id == AV_CODEC_ID_MJPEG)
        {
            _stream = static_cast<int>(i);
            const AVRational rate =
                stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
            _fps = rate.den > 0 ? av_q2d(rate) : 0;
            _frames = frameCount(*context, *stream);
            _width = stream->codecpar->width;
            _height = stream->codecpar->height;
            break;
        }
    }
    if (_stream < 0 || !_packet || _fps <= 0)
        throw Poco::OpenFileException(path);
}

MjpegAviReader::~MjpegAviReader() = default;

bool MjpegAviReader::next(std::vector<unsigned char>& jpeg)
{
    for (;;)
    {
        const int result = av_read_frame(_context.get(), _packet.get());
        if (result == AVERROR_EOF)
            return false;
        if (result < 0)
            throw Poco::ReadFileException(_path);
        const bool ours = _packet->stream_index == _stream && _packet->size > 0;
        if (ours)
            jpeg.assign(_packet->data, _packet->data + _packet->size);
        av_packet_unref(_packet.get());
        if (ours)
            return true;
    }
}
