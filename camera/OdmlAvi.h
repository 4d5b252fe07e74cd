#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Motion-JPEG AVI videos that grow in place: OpenDML files (AVI 2.0) whose
// frames come in segments, the first in the RIFF 'AVI ' chunk with the
// headers and a legacy idx1 index, each later one a RIFF 'AVIX' chunk of its
// own. Every segment ends with a standard index ('ix00') of its frames, and
// the super index ('indx') in the header lists the segments. The super index
// is allocated with room for many segments, so that new frames are appended
// as one more segment without moving anything already written.
//
// The layout makes appending crash-safe. The new segments are written after
// the committed end of the file inside one JUNK chunk, which players that
// scan the file (FFmpeg reads Motion-JPEG AVIs that way) skip, and their
// super index entries go into free slots, where no reader looks yet. Then one
// small write inside the first sector (the stream's frame count and the
// number of super index entries in use) commits them for readers of the
// index, and one more write of 8 bytes turns the JUNK chunk into the first
// new RIFF chunk for scanning players. A kill before the commit leaves the
// old video with unused bytes behind it, which the next append cuts off; a
// kill between the two writes leaves the new frames hidden from scanning
// players until the next writer reveals them.
//
// Each segment also carries a fixed-size note (a JUNK chunk that players skip)
// just before its index; the note of the last segment is the caller's record
// of what the video holds.
namespace OdmlAvi
{
constexpr std::size_t noteSize = 120;
using Note = std::vector<unsigned char>; // at most noteSize bytes

// Random access to the bytes of a video, so that a file is never read whole.
class Source
{
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly count bytes at offset, or returns false.
    virtual bool read(std::uint64_t offset, unsigned char* out, std::size_t count) const = 0;
};

class MemorySource : public Source
{
public:
    MemorySource(const unsigned char* data, std::size_t size) : _data(data), _size(size) {}
    std::uint64_t size() const override { return _size; }
    bool read(std::uint64_t offset, unsigned char* out, std::size_t count) const override;

private:
    const unsigned char* _data;
    std::size_t _size;
};

// An open file descriptor, not owned.
class FileSource : public Source
{
public:
    explicit FileSource(int fd);
    std::uint64_t size() const override { return _size; }
    bool read(std::uint64_t offset, unsigned char* out, std::size_t count) const override;

private:
    int _fd;
    std::uint64_t _size = 0;
};

struct Segment
{
    std::uint64_t indexOffset = 0; // of its 'ix00' chunk
    std::uint32_t indexSize = 0;   // of that chunk, header included
    std::uint32_t frames = 0;
};

struct FrameRef
{
    std::uint64_t offset = 0; // of the JPEG bytes
    std::uint32_t size = 0;
};

// What a reader needs to know to play a video, and a writer to grow it.
struct Layout
{
    int fps = 0;
    int width = 0;
    int height = 0;
    std::size_t capacity = 0; // super index slots
    std::vector<Segment> segments;
    std::vector<FrameRef> frames;
    std::uint64_t end = 0; // where the committed video ends; later bytes are not part of it
    Note note;             // of the last segment
};

// Reads and checks the structure of a video written by Writer: headers,
// super index, each segment's index and the frames it points to. Returns
// nothing for anything else (another AVI, a damaged or cut file). Never reads
// outside the source, allocates only in proportion to the source's size, and
// ends for any input.
std::optional<Layout> read(const Source& source);
std::optional<Layout> read(const unsigned char* data, std::size_t size);

// Writes a new video onto an empty file, or grows one that read() accepted.
// Nothing written counts before commit(), which ends with the bytes on disk.
class Writer
{
public:
    struct Options
    {
        std::size_t capacity = 2048;              // super index slots of a new video
        std::uint64_t segmentBytes = 1ull << 30;  // a segment is closed past this size
        std::uint64_t pendingBytes = 16ull << 20; // held in memory while growing a video
        std::function<void()> beforeEachWrite =
            {}; // a test seam: called before each write, sync and truncation
    };

    // A new video on fd, which must be empty. Throws Poco::ApplicationException
    // "Video could not be opened!" for a frame rate or size out of range.
    Writer(int fd, std::string path, int fps, int width, int height, Options options);
    // Grows the video that fd holds, whose layout read() returned. Throws
    // Poco::ApplicationException when its super index has no free slot.
    Writer(int fd, std::string path, const Layout& layout, Options options);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Whether a video of that layout can take one more segment.
    static bool canGrow(const Layout& layout) { return layout.segments.size() < layout.capacity; }

    // Appends one frame: a complete JPEG of the video's size. Throws
    // Poco::WriteFileException naming the file and the reason.
    void write(const unsigned char* jpeg, std::size_t size);
    // Closes the open segment with the note and makes all frames part of the
    // video. Throws Poco::WriteFileException; a grown video is then as it was.
    void commit(const Note& note);

    int frames() const { return _frames; }   // frames of the whole video
    int newFrames() const { return _added; } // frames written through this writer

private:
    struct Open
    {
        std::uint64_t start = 0; // of its RIFF chunk
        std::uint64_t movi = 0;  // of its LIST movi chunk
        std::vector<FrameRef> frames;
    };

    void startSegment();
    void closeSegment(const Note& note);
    std::vector<unsigned char> header() const;
    void put(std::uint64_t offset, const unsigned char* bytes, std::size_t size);
    void put(std::uint64_t offset, const std::vector<unsigned char>& bytes)
    {
        put(offset, bytes.data(), bytes.size());
    }
    void emit(std::uint64_t offset, const unsigned char* bytes, std::size_t size);
    void emit(std::uint64_t offset, const std::vector<unsigned char>& bytes)
    {
        emit(offset, bytes.data(), bytes.size());
    }
    void reveal();
    void sync();
    void step();
    [[noreturn]] void fail(int error) const;

    int _fd;
    std::string _path;
    Options _options;
    bool _fresh;
    int _fps;
    int _width;
    int _height;
    std::size_t _capacity;
    std::vector<Segment> _segments;
    std::size_t _committedSegments = 0;
    std::uint32_t _firstSegmentFrames = 0;
    std::uint64_t _firstRiffEnd = 0;
    std::optional<Open> _open;
    std::vector<unsigned char> _pending;       // the open segment of a grown video
    std::optional<std::uint64_t> _hiddenStart; // the new segments, as one JUNK chunk
    std::uint32_t _hiddenSize = 0;             // the RIFF size of the first of them
    std::uint64_t _end;                        // where the next byte goes
    int _frames = 0;
    int _added = 0;
};
} // namespace OdmlAvi
