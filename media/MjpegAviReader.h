#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

// Reads the frames of a Motion-JPEG AVI as the JPEGs they are, without
// decoding them: what a browser needs to play such a video as a Motion-JPEG
// stream, since browsers do not play AVI.
class MjpegAviReader
{
public:
    // Throws Poco::OpenFileException naming the file when it cannot be
    // opened as an AVI with one Motion-JPEG video stream.
    explicit MjpegAviReader(const std::string& path);
    MjpegAviReader(const MjpegAviReader&) = delete;
    MjpegAviReader& operator=(const MjpegAviReader&) = delete;
    ~MjpegAviReader();

    double fps() const { return _fps; }
    // As the file's index holds them (a forged header's count is not
    // believed); without an index, the header's count bounded by the file's
    // size.
    std::int64_t frames() const { return _frames; }
    int width() const { return _width; }
    int height() const { return _height; }

    // The next frame's JPEG into jpeg; false at the end of the video. Throws
    // Poco::ReadFileException when the file is broken.
    bool next(std::vector<unsigned char>& jpeg);

private:
    struct Deleter
    {
        void operator()(AVFormatContext* context) const;
        void operator()(AVPacket* packet) const;
    };

    std::string _path;
    std::unique_ptr<AVFormatContext, Deleter> _context;
    std::unique_ptr<AVPacket, Deleter> _packet;
    int _stream = -1;
    double _fps = 0;
    std::int64_t _frames = 0;
    int _width = 0;
    int _height = 0;
};
