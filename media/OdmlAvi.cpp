#include "media/OdmlAvi.h"

#include "media/FrameTime.h"
#include "media/Messages.h"
#include "media/Riff.h"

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
constexpr std::uint64_t avihTotalFrames = avihData + 16; // frames in the first RIFF
// The commit's copy of the extended segment's super index entry, in the
// reserved fields of the main header, which players ignore.
constexpr std::uint64_t copyEntry = avihData + 40;
constexpr std::uint64_t strhData = 108;
constexpr std::uint64_t strhLength = strhData + 32; // frames of the stream
constexpr std::uint64_t strfChunk = 164;
constexpr std::uint64_t indxChunk = 212;
constexpr std::uint64_t indxInUse = 224;
// In the super index's reserved fields: where the JUNK chunk of the last
// growth lies, and the slot that the copy of an entry is for.
constexpr std::uint64_t indxHidden = 232;
constexpr std::uint64_t indxCopySlot = 240;
constexpr std::uint64_t indxEntries = 244;
constexpr std::size_t superEntrySize = 16;
constexpr std::size_t odmlSize = 12 + 8 + 248;
// The commit: from the first RIFF's size to the super index's reserved
// fields, 240 bytes in the first sector, written at once.
constexpr std::uint64_t commitStart = 4;
constexpr std::uint64_t commitEnd = indxEntries;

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

using Riff::get16;
using Riff::get32;
using Riff::get64;
using Riff::isTag;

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
    // An empty vector's data() may be null, which memcpy must never see, even
    // for no bytes.
    if (count != 0)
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
    // The commit's copy of an entry is the entry until the slot is written.
    const std::vector<unsigned char> stored = entries;
    if (get64(h + copyEntry) != 0)
    {
        const std::uint32_t slot = get32(h + indxCopySlot);
        if (slot >= inUse)
            return std::nullopt;
        std::memcpy(entries.data() + superEntrySize * slot, h + copyEntry, superEntrySize);
        layout.copySlot = slot;
    }

    // The JUNK chunk of the last growth lies just before its first frame or
    // its first new segment, outside any frame.
    layout.hidden = get64(h + indxHidden);
    bool hiddenFound = false;

    std::uint64_t previousEnd = headerSize(layout.capacity);
    for (std::uint32_t s = 0; s < inUse; ++s)
    {
        const unsigned char* e = entries.data() + superEntrySize * s;
        Segment segment{get64(e), get32(e + 8), get32(e + 12), 0};
        if (segment.indexOffset < previousEnd + noteChunkSize || segment.indexOffset > size ||
            segment.indexSize > size - segment.indexOffset || segment.frames == 0 ||
            segment.indexSize != ixHeaderSize + 8ull * segment.frames)
            return std::nullopt;
        unsigned char ix[ixHeaderSize];
        if (!source.read(segment.indexOffset, ix, sizeof ix) || !isTag(ix, "ix00") ||
            get32(ix + 4) != segment.indexSize - 8 || get16(ix + 8) != 2 || ix[10] != 0 || ix[11] != 1 ||
            get32(ix + 12) != segment.frames || !isTag(ix + 16, "00dc"))
            return std::nullopt;
        // The first segment's list follows the headers; a later one's
        // follows its RIFF header.
        const std::uint64_t base = get64(ix + 20);
        if ((s == 0 && base != previousEnd) || (s > 0 && base < previousEnd + 12) ||
            base + 12 > segment.indexOffset)
            return std::nullopt;
        unsigned char lists[24];
        if (!source.read(base - 12, lists, sizeof lists) || !isTag(lists + 12, "LIST") ||
            !isTag(lists + 20, "movi") || (s > 0 && (!isTag(lists, "RIFF") || !isTag(lists + 8, "AVIX"))))
            return std::nullopt;
        segment.movi = base;
        if (s > 0 && layout.hidden != 0 && base == layout.hidden + 20 && previousEnd <= layout.hidden)
            hiddenFound = true;

        // The index of a segment is bounded by the source's size, checked above.
        std::vector<unsigned char> frames(8ull * segment.frames);
        if (!source.read(segment.indexOffset + ixHeaderSize, frames.data(), frames.size()))
            return std::nullopt;
        std::uint64_t after = base + 12;
        for (std::uint32_t f = 0; f < segment.frames; ++f)
        {
            const FrameRef frame{base + get32(frames.data() + 8 * f), get32(frames.data() + 8 * f + 4)};
            if (layout.hidden != 0 && frame.offset == layout.hidden + 16 && after <= layout.hidden)
                hiddenFound = true;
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

    // What follows a commit: the JUNK chunk of the growth made empty, the
    // extended segment's entry and list sizes, the OpenDML total.
    if (layout.hidden != 0 && (!hiddenFound || layout.hidden > layout.end - 8))
        return std::nullopt;
    layout.settled = size == layout.end;
    if (layout.hidden != 0)
    {
        unsigned char junk[8];
        if (!source.read(layout.hidden, junk, sizeof junk))
            return std::nullopt;
        if (isTag(junk, "JUNK") && get32(junk + 4) != 0)
            layout.settled = false;
    }
    if (layout.copySlot)
    {
        const std::size_t slot = *layout.copySlot;
        const Segment& segment = layout.segments[slot];
        const std::uint64_t segmentEnd = segment.indexOffset + segment.indexSize;
        unsigned char sizes[16];
        if (std::memcmp(stored.data() + superEntrySize * slot, entries.data() + superEntrySize * slot,
                        superEntrySize) != 0 ||
            !source.read(segment.movi - 8, sizes, sizeof sizes) ||
            get32(sizes + 12) != u32(segmentEnd - segment.movi - 8) ||
            (slot > 0 && get32(sizes) != u32(segmentEnd - segment.movi + 4)))
            layout.settled = false;
    }
    unsigned char total[4];
    if (!source.read(indxEntries + superEntrySize * layout.capacity + 20, total, sizeof total))
        return std::nullopt;
    if (get32(total) != layout.frames.size())
        layout.settled = false;
    return layout;
}

bool Writer::canGrow(const Layout& layout, std::uint64_t segmentBytes)
{
    if (layout.segments.size() < layout.capacity)
        return true;
    const Segment& last = layout.segments.back();
    return last.indexOffset + last.indexSize - last.movi < segmentBytes;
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
      _committedSegments(layout.segments.size()), _head(indxEntries),
      _lastFrames(layout.frames.end() - layout.segments.back().frames, layout.frames.end()),
      _hidden(layout.hidden), _copySlot(layout.copySlot), _end(layout.end),
      _frames(static_cast<int>(layout.frames.size()))
{
    if (!canGrow(layout, _options.segmentBytes))
        throw Poco::ApplicationException(Messages::videoIndexFull);
    if (!FileSource(_fd).read(0, _head.data(), _head.size()))
        fail(EIO);
    if (layout.settled)
        return;
    // Bytes after the committed end are what a killed growth left.
    if (FileSource(_fd).size() > _end)
    {
        step();
        if (::ftruncate(_fd, static_cast<off_t>(_end)) != 0)
            fail(errno);
    }
    settle();
    sync();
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
    if (_fresh || offset < _pendingStart)
    {
        put(offset, bytes, size);
        return;
    }
    const std::uint64_t at = offset - _pendingStart;
    if (_pending.size() < at + size)
        _pending.resize(at + size);
    std::memcpy(_pending.data() + at, bytes, size);
}

void Writer::flush()
{
    if (_pending.empty())
        return;
    const std::uint64_t end = _pendingStart + _pending.size();
    step();
    if (::ftruncate(_fd, static_cast<off_t>(end)) != 0)
        fail(errno);
    Bytes size;
    size.u32(u32(end - _hidden - 8));
    emit(_hidden + 4, size.data());
    put(_pendingStart, _pending);
    _pendingStart = end;
    _pending.clear();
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
        head.tag("RIFF");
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

void Writer::beginGrowth(std::size_t firstFrameSize)
{
    // One JUNK chunk hides all new bytes from players that scan the file
    // until the commit; its size is set once they are all there.
    _hidden = _end;
    _pendingStart = _end;
    Bytes junk;
    junk.tag("JUNK");
    junk.u32(0); // set as the new bytes are written
    emit(_end, junk.data());
    _end += junk.size();
    // The last segment takes the new frames while it has room, unless
    // rewriting its indexes costs too much beside them.
    const Segment& last = _segments.back();
    const bool fits = _end + firstFrameSize - last.movi <= _options.segmentBytes;
    const std::uint64_t rewrite = (_segments.size() == 1 ? 24ull : 8ull) * last.frames + noteChunkSize;
    const bool worth = _expected == 0 || 8 * rewrite <= _expected || _segments.size() >= _capacity;
    if (fits && worth)
    {
        Open open;
        open.start = _segments.size() == 1 ? 0 : last.movi - 12;
        open.movi = last.movi;
        open.frames = std::move(_lastFrames);
        _open = std::move(open);
        _copySlot = _segments.size() - 1;
        _segments.pop_back();
        --_committedSegments;
    }
    else
    {
        _copySlot.reset();
        startSegment();
    }
}

void Writer::write(const unsigned char* jpeg, std::size_t size, std::optional<std::int64_t> micros)
{
    if (_committed)
        throw Poco::IllegalStateException("Video already committed");
    if (size == 0 || size >= 0x80000000u)
        fail(EFBIG);
    if (!_open)
        beginGrowth(size);
    else if (!_open->frames.empty() && _end - _open->movi + size > _options.segmentBytes)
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
    if (micros)
    {
        const auto time = FrameTime::chunk(*micros);
        emit(_end, time.data(), time.size());
        _end += time.size();
    }
    ++_frames;
    ++_added;
    if (!_fresh && _pending.size() >= _options.pendingBytes)
        flush();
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

    const bool first = open.start == 0;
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

    const bool extended = !_fresh && _copySlot && *_copySlot == _segments.size();
    // The sizes of the segment's lists, now that they are known; those of
    // an extended segment are part of the video already, and change only
    // after the commit.
    if (!extended)
    {
        Bytes size;
        size.u32(u32(moviEnd - open.movi - 8));
        emit(open.movi + 4, size.data());
        if (!first)
        {
            Bytes riff;
            riff.u32(u32(_end - open.start - 8));
            emit(open.start + 4, riff.data());
        }
    }
    _segments.push_back(Segment{indexOffset, u32(ixHeaderSize + 8ull * count), count, open.movi});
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
    h.zeros(16); // reserved: the copy of an entry, none in a new video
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
    h.zeros(12); // reserved: no growth to settle in a new video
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

void Writer::settle()
{
    // Each write is derived from the committed state, so that doing it
    // again after a kill does no harm.
    if (_hidden != 0)
    {
        unsigned char junk[8];
        if (!FileSource(_fd).read(_hidden, junk, sizeof junk))
            fail(EIO);
        if (isTag(junk, "JUNK") && get32(junk + 4) != 0)
        {
            const unsigned char empty[4] = {0, 0, 0, 0};
            put(_hidden + 4, empty, sizeof empty);
        }
    }
    if (_copySlot)
    {
        const std::size_t slot = *_copySlot;
        const Segment& segment = _segments[slot];
        Bytes entry;
        entry.u64(segment.indexOffset);
        entry.u32(segment.indexSize);
        entry.u32(segment.frames);
        put(indxEntries + superEntrySize * slot, entry.data());
        const std::uint64_t segmentEnd = segment.indexOffset + segment.indexSize;
        Bytes size;
        size.u32(u32(segmentEnd - segment.movi - 8));
        put(segment.movi + 4, size.data());
        if (slot > 0)
        {
            Bytes riff;
            riff.u32(u32(segmentEnd - segment.movi + 4));
            put(segment.movi - 8, riff.data());
        }
    }
    Bytes total;
    total.u32(u32(_frames));
    put(indxEntries + superEntrySize * _capacity + 20, total.data());
}

void Writer::commit(const Note& note)
{
    if (!_open || _committed)
        throw Poco::IllegalStateException("Video already committed");
    closeSegment(note);
    _committed = true;
    if (_fresh)
    {
        // A new video is a temporary file until its caller renames it: the
        // order of the writes does not matter.
        put(0, header());
        sync();
        return;
    }
    // The new bytes, then the entries of new segments in free slots, where
    // no reader looks yet; then the commit in one write inside the first
    // sector.
    flush();
    for (std::size_t i = _committedSegments; i < _segments.size(); ++i)
    {
        if (_copySlot && i == *_copySlot)
            continue;
        Bytes entry;
        entry.u64(_segments[i].indexOffset);
        entry.u32(_segments[i].indexSize);
        entry.u32(_segments[i].frames);
        put(indxEntries + superEntrySize * i, entry.data());
    }
    sync();

    const auto set32 = [this](std::uint64_t at, std::uint64_t value)
    {
        for (int i = 0; i < 4; ++i)
            _head[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    if (_copySlot && *_copySlot == 0)
    {
        set32(4, _firstRiffEnd - 8);
        set32(avihTotalFrames, _firstSegmentFrames);
    }
    if (_copySlot)
    {
        const Segment& segment = _segments[*_copySlot];
        set32(copyEntry, segment.indexOffset);
        set32(copyEntry + 4, segment.indexOffset >> 32);
        set32(copyEntry + 8, segment.indexSize);
        set32(copyEntry + 12, segment.frames);
        set32(indxCopySlot, *_copySlot);
    }
    else
    {
        for (std::uint64_t at = copyEntry; at < copyEntry + superEntrySize; at += 4)
            set32(at, 0);
        set32(indxCopySlot, 0);
    }
    set32(strhLength, static_cast<std::uint64_t>(_frames));
    set32(indxInUse, _segments.size());
    set32(indxHidden, _hidden);
    set32(indxHidden + 4, _hidden >> 32);
    put(commitStart, _head.data() + commitStart, commitEnd - commitStart);
    _committedSegments = _segments.size();
    // From here on the video is the grown one, whatever fails: what is left
    // undone is settled by the next writer.
    try
    {
        sync();
        settle();
        sync();
    }
    catch (const Poco::Exception&)
    {
    }
}
} // namespace OdmlAvi
