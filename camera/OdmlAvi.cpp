#include "camera/OdmlAvi.h"

#include "camera/Messages.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace OdmlAvi
{
namespace
{
// Where the fixed parts of the header lie. The header is
//   RIFF 'AVI ' { LIST hdrl { avih, LIST strl { strh, strf, indx }, LIST odml { dmlh } }, LIST movi ..., idx1
//   }
constexpr std::uint64_t avihData = 32;
constexpr std::uint64_t strhData = 108;
constexpr std::uint64_t strhLength = strhData + 32; // frames of the stream
constexpr std::uint64_t strfChunk = 164;
constexpr std::uint64_t indxChunk = 212;
constexpr std::uint64_t indxInUse = 224;
constexpr std::uint64_t indxEntries = 244;
constexpr std::size_t superEntrySize = 16;
constexpr std::size_t odmlSize = 12 + 8 + 248;
// The commit: from the stream's frame count to the super index's entry
// count, 88 bytes in the first sector, written at once.
constexpr std::uint64_t commitStart = strhLength;
constexpr std::uint64_t commitEnd = indxInUse + 4;

constexpr std::size_t maxCapacity = 1 << 16;
constexpr int maxFps = 1000;
constexpr int maxSide = 65535;

constexpr std::size_t noteChunkSize = 8 + 8 + noteSize; // chunk header, magic, note
constexpr char noteMagic[8] = {'L', 'V', 'X', 'N', 'O', 'T', 'E', '1'};
constexpr std::size_t ixHeaderSize = 8 + 24;

constexpr std::uint32_t avifHasIndex = 0x10;
constexpr std::uint32_t avifIsInterleaved = 0x100;
constexpr std::uint32_t aviifKeyframe = 0x10;
constexpr std::uint32_t suggestedBuffer = 1 << 20;

std::uint64_t indxSize(std::size_t capacity)
{
    return 24 + superEntrySize * capacity;
}

std::uint64_t headerSize(std::size_t capacity)
{
    return indxEntries + superEntrySize * capacity + odmlSize;
}

std::uint32_t get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint64_t get64(const unsigned char* p)
{
    return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

bool isTag(const unsigned char* p, const char* tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

// Little-endian bytes, as RIFF wants them.
class Bytes
{
public:
    void tag(const char* t) { _bytes.insert(_bytes.end(), t, t + 4); }
    void u8(unsigned v) { _bytes.push_back(static_cast<unsigned char>(v)); }
    void u16(unsigned v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void u32(std::uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void zeros(std::size_t n) { _bytes.insert(_bytes.end(), n, 0); }
    void raw(const unsigned char* p, std::size_t n) { _bytes.insert(_bytes.end(), p, p + n); }
    void set32(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            _bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    std::size_t size() const { return _bytes.size(); }
    std::vector<unsigned char>& data() { return _bytes; }

private:
    std::vector<unsigned char> _bytes;
};

std::uint32_t u32(std::uint64_t v)
{
    return static_cast<std::uint32_t>(v);
}
} // namespace

bool MemorySource::read(std::uint64_t offset, unsigned char* out, std::size_t count) const
{
    if (offset > _size || count > _size - offset)
        return false;
    std::memcpy(out, _data + offset, count);
    return true;
}

FileSource::FileSource(int fd) : _fd(fd)
{
    struct stat status;
    if (::fstat(fd, &status) == 0 && status.st_size > 0)
        _size = static_cast<std::uint64_t>(status.st_size);
}

bool FileSource::read(std::uint64_t offset, unsigned char* out, std::size_t count) const
{
    if (offset > _size || count > _size - offset)
        return false;
    std::size_t done = 0;
    while (done < count)
    {
        const ssize_t n = ::pread(_fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Layout> read(const unsigned char* data, std::size_t size)
{
    return read(MemorySource(data, size));
}

std::optional<Layout> read(const Source& source)
{
    const std::uint64_t size = source.size();
    unsigned char h[indxEntries];
    if (!source.read(0, h, sizeof h))
        return std::nullopt;
    if (!isTag(h, "RIFF") || !isTag(h + 8, "AVI ") || !isTag(h + 12, "LIST") || !isTag(h + 20, "hdrl") ||
        !isTag(h + 24, "avih") || get32(h + 28) != 56 || !isTag(h + 88, "LIST") || !isTag(h + 96, "strl") ||
        !isTag(h + 100, "strh") || get32(h + 104) != 56 || !isTag(h + strhData, "vids") ||
        !isTag(h + strhData + 4, "MJPG") || !isTag(h + strfChunk, "strf") || get32(h + strfChunk + 4) != 40 ||
        !isTag(h + strfChunk + 24, "MJPG") || !isTag(h + indxChunk, "indx") ||
        get16(h + indxChunk + 8) != 4 || h[indxChunk + 10] != 0 || h[indxChunk + 11] != 0 ||
        !isTag(h + indxChunk + 16, "00dc"))
        return std::nullopt;

    Layout layout;
    const std::uint32_t scale = get32(h + strhData + 20);
    const std::uint32_t rate = get32(h + strhData + 24);
    const std::uint32_t width = get32(h + strfChunk + 12);
    const std::uint32_t height = get32(h + strfChunk + 16);
    const std::uint32_t chunkSize = get32(h + indxChunk + 4);
    if (scale != 1 || rate == 0 || rate > maxFps || width == 0 || width > maxSide || height == 0 ||
        height > maxSide || chunkSize < 24 || (chunkSize - 24) % superEntrySize != 0)
        return std::nullopt;
    layout.fps = static_cast<int>(rate);
    layout.width = static_cast<int>(width);
    layout.height = static_cast<int>(height);
    layout.capacity = (chunkSize - 24) / superEntrySize;
    const std::uint32_t inUse = get32(h + indxInUse);
    const std::uint32_t streamFrames = get32(h + strhLength);
    if (layout.capacity == 0 || layout.capacity > maxCapacity || inUse == 0 || inUse > layout.capacity ||
        headerSize(layout.capacity) > size)
        return std::nullopt;

    unsigned char odml[20];
    if (!source.read(indxEntries + superEntrySize * layout.capacity, odml, sizeof odml) ||
        !isTag(odml, "LIST") || !isTag(odml + 8, "odml") || !isTag(odml + 12, "dmlh"))
        return std::nullopt;

    std::vector<unsigned char> entries(superEntrySize * inUse);
    if (!source.read(indxEntries, entries.data(), entries.size()))
        return std::nullopt;

    std::uint64_t previousEnd = headerSize(layout.capacity);
    for (std::uint32_t s = 0; s < inUse; ++s)
    {
        const unsigned char* e = entries.data() + superEntrySize * s;
        Segment segment{get64(e), get32(e + 8), get32(e + 12)};
        if (segment.indexOffset < previousEnd + noteChunkSize || segment.indexOffset > size ||
            segment.indexSize > size - segment.indexOffset || segment.frames == 0 ||
            segment.indexSize != ixHeaderSize + 8ull * segment.frames)
            return std::nullopt;
        unsigned char ix[ixHeaderSize];
        if (!source.read(segment.indexOffset, ix, sizeof ix) || !isTag(ix, "ix00") ||
            get32(ix + 4) != segment.indexSize - 8 || get16(ix + 8) != 2 || ix[10] != 0 || ix[11] != 1 ||
            get32(ix + 12) != segment.frames || !isTag(ix + 16, "00dc"))
            return std::nullopt;
        const std::uint64_t base = get64(ix + 20);
        if (base < previousEnd || base >= segment.indexOffset)
            return std::nullopt;

        // The index of a segment is bounded by the source's size, checked above.
        std::vector<unsigned char> frames(8ull * segment.frames);
        if (!source.read(segment.indexOffset + ixHeaderSize, frames.data(), frames.size()))
            return std::nullopt;
        std::uint64_t after = base;
        for (std::uint32_t f = 0; f < segment.frames; ++f)
        {
            const FrameRef frame{base + get32(frames.data() + 8 * f), get32(frames.data() + 8 * f + 4)};
            // In order, within the segment's movi list, before its note; every
            // frame a key frame.
            if (frame.size == 0 || (frame.size & 0x80000000u) || frame.offset < after + 8 ||
                frame.offset + frame.size > segment.indexOffset - noteChunkSize)
                return std::nullopt;
            after = frame.offset + frame.size + (frame.size & 1);
            layout.frames.push_back(frame);
        }
        // The first and the last frame's chunk headers agree with the index.
        for (const FrameRef& frame :
             {layout.frames[layout.frames.size() - segment.frames], layout.frames.back()})
        {
            unsigned char chunk[8];
            if (!source.read(frame.offset - 8, chunk, sizeof chunk) || !isTag(chunk, "00dc") ||
                get32(chunk + 4) != frame.size)
                return std::nullopt;
        }
        previousEnd = segment.indexOffset + segment.indexSize;
        layout.segments.push_back(segment);
    }
    if (streamFrames != layout.frames.size())
        return std::nullopt;

    const Segment& last = layout.segments.back();
    unsigned char note[noteChunkSize];
    if (!source.read(last.indexOffset - noteChunkSize, note, sizeof note) || !isTag(note, "JUNK") ||
        get32(note + 4) != noteChunkSize - 8 || std::memcmp(note + 8, noteMagic, sizeof noteMagic) != 0)
        return std::nullopt;
    layout.note.assign(note + 16, note + noteChunkSize);

    if (inUse == 1)
    {
        // The first segment ends with its idx1 after the movi list.
        layout.end = 8ull + get32(h + 4);
        if (layout.end < previousEnd || layout.end > size)
            return std::nullopt;
    }
    else
        layout.end = previousEnd;
    return layout;
}

Writer::Writer(int fd, std::string path, int fps, int width, int height, Options options)
    : _fd(fd), _path(std::move(path)), _options(std::move(options)), _fresh(true), _fps(fps), _width(width),
      _height(height), _capacity(_options.capacity)
{
    if (fps <= 0 || fps > maxFps || width <= 0 || width > maxSide || height <= 0 || height > maxSide ||
        _capacity == 0 || _capacity > maxCapacity)
        throw Poco::ApplicationException(Messages::videoNotOpened);
    // The header is written for real at the commit; until then it only
    // keeps its place.
    _end = headerSize(_capacity);
    startSegment();
}

Writer::Writer(int fd, std::string path, const Layout& layout, Options options)
    : _fd(fd), _path(std::move(path)), _options(std::move(options)), _fresh(false), _fps(layout.fps),
      _width(layout.width), _height(layout.height), _capacity(layout.capacity), _segments(layout.segments),
      _committedSegments(layout.segments.size()), _end(layout.end),
      _frames(static_cast<int>(layout.frames.size()))
{
    if (!canGrow(layout))
        throw Poco::ApplicationException(Messages::videoIndexFull);
    // Bytes after the committed end are what a killed append left.
    step();
    if (::ftruncate(_fd, static_cast<off_t>(_end)) != 0)
        fail(errno);
    // A kill between a commit and reveal() leaves the last segments hidden
    // from players that scan the file.
    FileSource source(_fd);
    for (std::size_t i = 1; i < _segments.size(); ++i)
    {
        unsigned char ix[ixHeaderSize];
        unsigned char tag[4];
        if (!source.read(_segments[i].indexOffset, ix, sizeof ix) ||
            !source.read(get64(ix + 20) - 12, tag, 4))
            fail(EIO);
        if (isTag(tag, "JUNK"))
        {
            _hiddenStart = get64(ix + 20) - 12;
            _hiddenSize = u32(_segments[i].indexOffset + _segments[i].indexSize - *_hiddenStart - 8);
            reveal();
            break;
        }
    }
    startSegment();
}

void Writer::fail(int error) const
{
    throw Poco::WriteFileException(std::string(Messages::videoNotWritten) + " to " + _path,
                                   std::strerror(error));
}

void Writer::step()
{
    if (_options.beforeEachWrite)
        _options.beforeEachWrite();
}

void Writer::put(std::uint64_t offset, const unsigned char* bytes, std::size_t size)
{
    step();
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::pwrite(_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
}

void Writer::emit(std::uint64_t offset, const unsigned char* bytes, std::size_t size)
{
    if (_fresh)
    {
        put(offset, bytes, size);
        return;
    }
    // A segment of a grown video is written in one go when it is closed.
    const std::uint64_t at = offset - _open->start;
    if (_pending.size() < at + size)
        _pending.resize(at + size);
    std::memcpy(_pending.data() + at, bytes, size);
}

void Writer::sync()
{
    step();
    if (::fdatasync(_fd) != 0)
        fail(errno);
}

void Writer::startSegment()
{
    if (_segments.size() >= _capacity)
        throw Poco::ApplicationException(Messages::videoIndexFull);
    Open open;
    open.start = _end;
    const bool first = _fresh && _segments.empty();
    // The first segment's RIFF and hdrl start the file; its movi list
    // follows the header.
    if (first)
        open.start = 0;
    open.movi = _end;
    Bytes head;
    if (!first)
    {
        // A new segment of a grown video stays a JUNK chunk, which players
        // skip, until the commit has made it part of the video.
        head.tag(_fresh || _hiddenStart ? "RIFF" : "JUNK");
        head.u32(0); // set when the segment is closed
        head.tag("AVIX");
        open.movi += 12;
    }
    head.tag("LIST");
    head.u32(0);
    head.tag("movi");
    _open = std::move(open);
    emit(_end, head.data());
    _end += head.size();
}

void Writer::write(const unsigned char* jpeg, std::size_t size)
{
    if (!_open)
        throw Poco::IllegalStateException("Video already committed");
    if (size == 0 || size >= 0x80000000u)
        fail(EFBIG);
    const std::uint64_t limit =
        _fresh ? _options.segmentBytes : std::min(_options.segmentBytes, _options.pendingBytes);
    if (!_open->frames.empty() && _end - _open->movi + size > limit)
    {
        closeSegment(Note());
        startSegment();
    }
    Bytes head;
    head.tag("00dc");
    head.u32(u32(size));
    emit(_end, head.data());
    emit(_end + 8, jpeg, size);
    _open->frames.push_back(FrameRef{_end + 8, u32(size)});
    _end += 8 + size;
    if (size & 1)
    {
        const unsigned char pad = 0;
        emit(_end, &pad, 1);
        ++_end;
    }
    ++_frames;
    ++_added;
}

void Writer::closeSegment(const Note& note)
{
    Open& open = *_open;
    const std::uint32_t count = u32(open.frames.size());

    Bytes tail;
    tail.tag("JUNK");
    tail.u32(u32(noteChunkSize - 8));
    tail.raw(reinterpret_cast<const unsigned char*>(noteMagic), sizeof noteMagic);
    tail.raw(note.data(), std::min(note.size(), noteSize));
    tail.zeros(noteChunkSize - tail.size());

    const std::uint64_t indexOffset = _end + tail.size();
    tail.tag("ix00");
    tail.u32(u32(ixHeaderSize - 8 + 8ull * count));
    tail.u16(2);
    tail.u8(0);
    tail.u8(1); // an index of chunks
    tail.u32(count);
    tail.tag("00dc");
    tail.u64(open.movi);
    tail.u32(0);
    for (const FrameRef& frame : open.frames)
    {
        tail.u32(u32(frame.offset - open.movi));
        tail.u32(frame.size);
    }
    const std::uint64_t moviEnd = _end + tail.size();

    const bool first = _fresh && _segments.empty();
    if (first)
    {
        // The legacy index, for players that know no OpenDML; offsets count
        // from the 'movi' tag.
        tail.tag("idx1");
        tail.u32(16 * count);
        for (const FrameRef& frame : open.frames)
        {
            tail.tag("00dc");
            tail.u32(aviifKeyframe);
            tail.u32(u32(frame.offset - 8 - (open.movi + 8)));
            tail.u32(frame.size);
        }
        _firstSegmentFrames = count;
    }
    emit(_end, tail.data());
    _end += tail.size();
    if (first)
        _firstRiffEnd = _end;

    // The sizes of the segment's lists, now that they are known.
    Bytes size;
    size.u32(u32(moviEnd - open.movi - 8));
    emit(open.movi + 4, size.data());
    if (!first)
    {
        Bytes riff;
        riff.u32(u32(_end - open.start - 8));
        emit(open.start + 4, riff.data());
    }
    _segments.push_back(Segment{indexOffset, u32(ixHeaderSize + 8ull * count), count});
    if (!_fresh)
    {
        // The first new segment goes out as a JUNK chunk that will cover all
        // new segments, so that one write of its tag and size reveals them
        // at once. The file is made long enough before that chunk's size
        // says so, so that a player that scans the file always finds the
        // whole chunk there, however much of it was written when a kill came.
        step();
        if (::ftruncate(_fd, static_cast<off_t>(_end)) != 0)
            fail(errno);
        if (!_hiddenStart)
        {
            _hiddenStart = open.start;
            _hiddenSize = u32(_end - open.start - 8);
        }
        else
        {
            Bytes cover;
            cover.u32(u32(_end - *_hiddenStart - 8));
            put(*_hiddenStart + 4, cover.data());
        }
        put(open.start, _pending);
        _pending.clear();
    }
    _open.reset();
}

std::vector<unsigned char> Writer::header() const
{
    Bytes h;
    h.tag("RIFF");
    h.u32(u32(_firstRiffEnd - 8)); // written only with a new video
    h.tag("AVI ");
    h.tag("LIST");
    h.u32(u32(headerSize(_capacity) - 20));
    h.tag("hdrl");
    h.tag("avih");
    h.u32(56);
    h.u32(u32(1000000 / _fps));
    h.u32(0);
    h.u32(0);
    h.u32(avifHasIndex | avifIsInterleaved);
    h.u32(_firstSegmentFrames); // frames in the first RIFF, as OpenDML wants
    h.u32(0);
    h.u32(1);
    h.u32(suggestedBuffer);
    h.u32(u32(_width));
    h.u32(u32(_height));
    h.zeros(16);
    h.tag("LIST");
    h.u32(u32(4 + 8 + 56 + 8 + 40 + 8 + indxSize(_capacity)));
    h.tag("strl");
    h.tag("strh");
    h.u32(56);
    h.tag("vids");
    h.tag("MJPG");
    h.u32(0);
    h.u32(0);
    h.u32(0);
    h.u32(1);               // scale
    h.u32(u32(_fps));       // rate
    h.u32(0);               // start
    h.u32(u32(_frames));    // length
    h.u32(suggestedBuffer); // suggested buffer size
    h.u32(0xFFFFFFFFu);     // quality
    h.u32(0);               // sample size
    h.u16(0);
    h.u16(0);
    h.u16(static_cast<unsigned>(_width));
    h.u16(static_cast<unsigned>(_height));
    h.tag("strf");
    h.u32(40);
    h.u32(40);
    h.u32(u32(_width));
    h.u32(u32(_height));
    h.u16(1);
    h.u16(24);
    h.tag("MJPG");
    h.u32(u32(3ull * _width * _height));
    h.zeros(16);
    h.tag("indx");
    h.u32(u32(indxSize(_capacity)));
    h.u16(4);
    h.u8(0);
    h.u8(0); // an index of indexes
    h.u32(u32(_segments.size()));
    h.tag("00dc");
    h.zeros(12);
    for (std::size_t i = 0; i < _capacity; ++i)
    {
        if (i < _segments.size())
        {
            h.u64(_segments[i].indexOffset);
            h.u32(_segments[i].indexSize);
            h.u32(_segments[i].frames);
        }
        else
            h.zeros(superEntrySize);
    }
    h.tag("LIST");
    h.u32(odmlSize - 8);
    h.tag("odml");
    h.tag("dmlh");
    h.u32(248);
    h.u32(u32(_frames));
    h.zeros(244);
    return std::move(h.data());
}

void Writer::reveal()
{
    if (!_hiddenStart)
        return;
    Bytes riff;
    riff.tag("RIFF");
    riff.u32(_hiddenSize);
    put(*_hiddenStart, riff.data());
    _hiddenStart.reset();
}

void Writer::commit(const Note& note)
{
    if (!_open)
        throw Poco::IllegalStateException("Video already committed");
    closeSegment(note);
    const std::vector<unsigned char> h = header();
    if (_fresh)
    {
        // A new video is a temporary file until its caller renames it: the
        // order of the writes does not matter.
        put(0, h);
        sync();
        return;
    }
    // The new segments and their super index entries first, where no reader
    // looks yet; then the commit in one write inside the first sector.
    sync();
    const std::uint64_t from = indxEntries + superEntrySize * _committedSegments;
    put(from, h.data() + from, superEntrySize * (_segments.size() - _committedSegments));
    sync();
    put(commitStart, h.data() + commitStart, commitEnd - commitStart);
    _committedSegments = _segments.size();
    // From here on the video is the grown one, whatever fails: what is left
    // undone is done by the next writer. The OpenDML total is read by no
    // player we know of.
    try
    {
        reveal();
        const std::uint64_t dmlh = indxEntries + superEntrySize * _capacity + 20;
        put(dmlh, h.data() + dmlh, 4);
        sync();
    }
    catch (const Poco::Exception&)
    {
    }
}
} // namespace OdmlAvi
