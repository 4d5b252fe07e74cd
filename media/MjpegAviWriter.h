#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

// Writes a Motion-JPEG AVI from JPEG files as they are: each JPEG becomes one
// frame byte for byte, so nothing is decoded or re-encoded, every frame is
// exactly its picture, and a frame costs little more than copying its bytes.
// The container is written by FFmpeg's AVI muxer, which switches to OpenDML
// (extra RIFF chunks and their indexes) once the file passes 1 GB, so long
// timelapses stay playable.
//
// The caller hands in complete JPEGs of the size given at opening (see
// Jpeg::readFrame); the writer does not look inside them.
class MjpegAviWriter
{
public:
    // Bytes written may wait in memory up to this many before they reach
    // the file, which a writer that watches the disk counts with.
    static constexpr std::size_t bufferSize = 256 * 1024;

    // Creates or truncates path. Throws Poco::ApplicationException
    // "Video could not be opened!" when the file cannot be created or the
    // frame rate or size is not positive; a file already created is then
    // left for the caller to remove.
    MjpegAviWriter(const std::string& path, int fps, int width, int height);
    MjpegAviWriter(const MjpegAviWriter&) = delete;
    MjpegAviWriter& operator=(const MjpegAviWriter&) = delete;
    // Closes the file; one that was not finished is left incomplete, for the
    // caller to remove.
    ~MjpegAviWriter();

    // Appends one frame, with the time it was taken (microseconds since
    // 1970, UTC; see FrameTime) when given. Throws Poco::WriteFileException
    // naming the file and the reason.
    void write(const unsigned char* jpeg, std::size_t size, std::optional<std::int64_t> micros = {});

    // Writes the index and the final headers, closes the file and makes sure
    // its bytes are on disk. Throws Poco::WriteFileException; no more frames
    // may be written afterwards.
    void finish();

    int frames() const { return _frames; }

    // The file, as FFmpeg's I/O callbacks see it.
    struct Output
    {
        int fd = -1;
    };

private:
    struct Deleter
    {
        void operator()(AVFormatContext* context) const;
        void operator()(AVIOContext* io) const;
        void operator()(AVPacket* packet) const;
    };

    [[noreturn]] void fail(int error) const;

    std::string _path;
    Output _output;
    std::unique_ptr<AVIOContext, Deleter> _io;
    std::unique_ptr<AVFormatContext, Deleter> _context;
    std::unique_ptr<AVPacket, Deleter> _packet;
    int _frames = 0;
};
