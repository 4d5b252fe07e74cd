#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Motion-JPEG AVI videos that grow in place: OpenDML files (AVI 2.0) whose
// frames come in segments of up to about a gigabyte, the first in the RIFF
// 'AVI ' chunk with the headers and a legacy idx1 index, each later one a
// RIFF 'AVIX' chunk of its own. Every segment ends with a standard index
// ('ix00') of its frames, and the super index ('indx') in the header lists
// the segments. New frames extend the last segment until it is full, so that
// players that know only the first RIFF (AVI 1.0 readers) see every frame of
// a video under a gigabyte, as with FFmpeg's own OpenDML files; only then
// does a new segment begin, in a free slot of the super index.
//
// The layout makes appending crash-safe. The new bytes (frames, and the
// extended segment's new note and indexes, and any new segments) go after
// the committed end of the file inside one JUNK chunk, which players that
// scan the file skip (the file is made long enough before the chunk's size
// says so, since FFmpeg looks inside a chunk that claims more than the
// file holds), and the entries of new segments go into free slots of
// the super index, where no reader looks yet. Then one write inside the
// first sector commits them: the counts of frames, the number of super index
// entries in use, the first RIFF's size, and a copy of the extended
// segment's super index entry in reserved fields of the headers. Only after
// that are the entry itself, the extended segment's list sizes and the JUNK
// chunk (made empty, so that scanning players see the frames it covered)
// written, each derived from what the commit wrote: a kill before the commit
// leaves the old video with unused bytes behind it, which the next writer
// cuts off; a kill after it leaves the new video, which the next writer
// settles before anything else. The superseded note and indexes of an
// extended segment stay inside its list as chunks that players skip.
//
// Each segment also carries a fixed-size note (a JUNK chunk that players skip)
// just before its index; the note of the last segment is the caller's record
// of what the video holds.
namespace OdmlAvi
{
constexpr std::size_t noteSize = 120;
// Segments grow to about this size, as FFmpeg's do; their index counts
// within a segment with 32 bits.
constexpr std::uint64_t defaultSegmentBytes = 1ull << 30;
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
    std::uint64_t movi = 0; // of its LIST movi chunk, which its index counts from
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
    // Whether the writes that follow a commit are all done, and nothing lies
    // after the end: a video that is not settled is settled by a writer.
    bool settled = true;
    std::uint64_t hidden = 0;            // the JUNK chunk of the last growth, 0 for none
    std::optional<std::size_t> copySlot; // the slot the commit's copy of an entry is for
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
        std::size_t capacity = 2048;                      // super index slots of a new video
        std::uint64_t segmentBytes = defaultSegmentBytes; // a segment is closed past this size
        std::uint64_t pendingBytes = 16ull << 20;         // held in memory while growing a video
        std::function<void()> beforeEachWrite =
            {}; // a test seam: called before each write, sync and truncation
    };

    // A new video on fd, which must be empty. Throws Poco::ApplicationException
    // "Video could not be opened!" for a frame rate or size out of range.
    Writer(int fd, std::string path, int fps, int width, int height, Options options);
    // Grows the video that fd holds, whose layout read() returned, first
    // settling it (see Layout::settled). Throws Poco::ApplicationException
    // when it can take no more frames (canGrow()), and
    // Poco::WriteFileException when settling fails.
    Writer(int fd, std::string path, const Layout& layout, Options options);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Whether a video of that layout can take more frames: its last segment
    // is not full, or its super index has a free slot.
    static bool canGrow(const Layout& layout, std::uint64_t segmentBytes = defaultSegmentBytes);

    // The bytes of the frames this growth will about write. Extending the
    // last segment rewrites its index (and, for the first segment, the
    // legacy index too), and leaves the old one behind as a skipped chunk;
    // when that costs more than an eighth of the new bytes, the frames go
    // into a new segment instead, while the super index has room. Without
    // it, the last segment is always extended while it has room.
    void expect(std::uint64_t bytes) { _expected = bytes; }
    // Appends one frame: a complete JPEG of the video's size, with the time
    // it was taken (microseconds since 1970, UTC; see FrameTime) when given.
    // Throws Poco::WriteFileException naming the file and the reason.
    void write(const unsigned char* jpeg, std::size_t size, std::optional<std::int64_t> micros = {});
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
    void beginGrowth(std::size_t firstFrameSize);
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
    void flush();
    void settle();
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
    // Of a grown video: its first sector as read, the frames of its last
    // segment, and what the growth writes.
    std::vector<unsigned char> _head;
    std::vector<FrameRef> _lastFrames;
    std::uint64_t _hidden = 0;           // the JUNK chunk that covers the new bytes
    std::vector<unsigned char> _pending; // new bytes from _pendingStart on, not yet written
    std::uint64_t _pendingStart = 0;
    std::optional<std::size_t> _copySlot; // the extended segment's slot
    std::uint64_t _end;                   // where the next byte goes
    int _frames = 0;
    int _added = 0;
    bool _committed = false;
    std::uint64_t _expected = 0;
};
} // namespace OdmlAvi
