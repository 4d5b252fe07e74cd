#include "media/AviFrames.h"

#include "media/Riff.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace AviFrames
{
namespace
{
// A first RIFF has a handful of top-level chunks, a header list a handful of
// lists; more is no video of ours or of a muxer's.
constexpr int maxChunks = 64;
constexpr std::uint32_t maxSuperEntries = 1 << 16;
// A frame's JPEG is at most this big; anything larger is a broken index.
constexpr std::uint32_t maxFrameSize = 64u << 20;
// idx1 entries read at once while counting a stream's entries.
constexpr std::size_t idx1Block = 4096;

// The OpenDML writer's commit keeps a copy of the extended segment's super
// index entry in reserved header fields until the entry itself is written;
// see OdmlAvi.
constexpr std::uint64_t odmlIndx = 212;
constexpr std::uint64_t odmlCopyEntry = 72;
constexpr std::uint64_t odmlCopySlot = 240;

using Riff::get16;
using Riff::get32;
using Riff::get64;
using Riff::isTag;

// "00dc" or "00db": a frame of stream 0.
bool isFrameTag(const unsigned char* p)
{
    return p[0] == '0' && p[1] == '0' && p[2] == 'd' && (p[3] == 'c' || p[3] == 'b');
}

struct Chunk
{
    std::uint64_t offset = 0; // of its header
    unsigned char tag[4] = {};
    std::uint32_t size = 0;
    unsigned char listType[4] = {}; // of a LIST
    std::uint64_t data() const { return offset + 8; }
    std::uint64_t end() const { return offset + 8 + size + (size & 1); }
};

// The chunks from begin to end, to at most maxChunks.
std::vector<Chunk> chunks(const OdmlAvi::Source& source, std::uint64_t begin, std::uint64_t end)
{
    std::vector<Chunk> result;
    std::uint64_t at = begin;
    while (at + 8 <= end && result.size() < static_cast<std::size_t>(maxChunks))
    {
        unsigned char header[12];
        if (!source.read(at, header, 8))
            break;
        Chunk chunk;
        chunk.offset = at;
        std::memcpy(chunk.tag, header, 4);
        chunk.size = get32(header + 4);
        if (isTag(chunk.tag, "LIST") && chunk.size >= 4 && source.read(at + 8, header + 8, 4))
            std::memcpy(chunk.listType, header + 8, 4);
        result.push_back(chunk);
        at = chunk.end();
    }
    return result;
}

const Chunk* findChunk(const std::vector<Chunk>& list, const char* tag, const char* listType = nullptr)
{
    for (const Chunk& chunk : list)
    {
        if (isTag(chunk.tag, tag) && (!listType || isTag(chunk.listType, listType)))
            return &chunk;
    }
    return nullptr;
}

// The frame whose data the index puts at offset with size, when its chunk
// header agrees.
std::optional<OdmlAvi::FrameRef> checked(const OdmlAvi::Source& source, std::uint64_t offset,
                                         std::uint32_t size)
{
    size &= 0x7FFFFFFFu; // the top bit marks a frame that is no key frame
    if (size == 0 || size > maxFrameSize || offset < 8 || offset > source.size() ||
        size > source.size() - offset)
        return std::nullopt;
    unsigned char header[8];
    if (!source.read(offset - 8, header, sizeof header) || !isFrameTag(header) || get32(header + 4) != size)
        return std::nullopt;
    return OdmlAvi::FrameRef{offset, size};
}

std::optional<OdmlAvi::FrameRef> fromSuperIndex(const OdmlAvi::Source& source, const Chunk& indx,
                                                std::uint64_t n)
{
    unsigned char h[24];
    if (indx.size < 24 || !source.read(indx.data(), h, sizeof h) || get16(h) != 4 || h[2] != 0 || h[3] != 0)
        return std::nullopt;
    const std::uint32_t inUse = get32(h + 4);
    if (inUse > maxSuperEntries || inUse > (indx.size - 24) / 16)
        return std::nullopt;
    std::vector<unsigned char> entries(16ull * inUse);
    if (!source.read(indx.data() + 24, entries.data(), entries.size()))
        return std::nullopt;
    if (indx.offset == odmlIndx)
    {
        unsigned char copy[16];
        unsigned char slot[4];
        if (source.read(odmlCopyEntry, copy, sizeof copy) && get64(copy) != 0 &&
            source.read(odmlCopySlot, slot, sizeof slot) && get32(slot) < inUse)
            std::memcpy(entries.data() + 16ull * get32(slot), copy, sizeof copy);
    }
    std::uint64_t first = 0;
    for (std::uint32_t s = 0; s < inUse; ++s)
    {
        const unsigned char* e = entries.data() + 16ull * s;
        const std::uint32_t duration = get32(e + 12);
        if (n >= first + duration)
        {
            first += duration;
            continue;
        }
        const std::uint64_t ix = get64(e);
        unsigned char ih[32];
        if (!source.read(ix, ih, sizeof ih) || ih[0] != 'i' || ih[1] != 'x' || get16(ih + 8) != 2 ||
            ih[10] != 0 || ih[11] != 1 || !isFrameTag(ih + 16))
            return std::nullopt;
        const std::uint32_t entriesInUse = get32(ih + 12);
        const std::uint64_t k = n - first;
        if (k >= entriesInUse || 32 + 8 * (k + 1) > 8ull + get32(ih + 4))
            return std::nullopt;
        unsigned char entry[8];
        if (!source.read(ix + 32 + 8 * k, entry, sizeof entry))
            return std::nullopt;
        return checked(source, get64(ih + 20) + get32(entry), get32(entry + 4));
    }
    return std::nullopt;
}

std::optional<OdmlAvi::FrameRef> fromIdx1(const OdmlAvi::Source& source, const Chunk& movi, const Chunk& idx1,
                                          std::uint64_t streamLength, std::uint64_t n)
{
    const std::uint64_t count = idx1.size / 16;
    if (n >= count)
        return std::nullopt;
    unsigned char first[16];
    if (!source.read(idx1.data(), first, sizeof first))
        return std::nullopt;
    // Offsets count from the 'movi' tag, or from the file's start in some
    // old files, which the first entry tells.
    const std::uint64_t base = get32(first + 8) < movi.data() ? movi.data() : 0;
    auto at = [&](const unsigned char* e) { return checked(source, base + get32(e + 8) + 8, get32(e + 12)); };

    // Most files index nothing but the frames of their one stream, which
    // the stream's length tells.
    if (count == streamLength)
    {
        unsigned char entry[16];
        if (!source.read(idx1.data() + 16 * n, entry, sizeof entry) || !isFrameTag(entry))
            return std::nullopt;
        return at(entry);
    }
    // Other entries among the frames: count frames through the index alone.
    std::vector<unsigned char> block(16 * idx1Block);
    std::uint64_t seen = 0;
    for (std::uint64_t i = 0; i < count; i += idx1Block)
    {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(idx1Block, count - i));
        if (!source.read(idx1.data() + 16 * i, block.data(), 16 * take))
            return std::nullopt;
        for (std::size_t j = 0; j < take; ++j)
        {
            const unsigned char* e = block.data() + 16 * j;
            if (isFrameTag(e) && seen++ == n)
                return at(e);
        }
    }
    return std::nullopt;
}
} // namespace

std::optional<OdmlAvi::FrameRef> find(const OdmlAvi::Source& source, std::uint64_t n)
{
    unsigned char riff[12];
    if (!source.read(0, riff, sizeof riff) || !isTag(riff, "RIFF") || !isTag(riff + 8, "AVI "))
        return std::nullopt;
    // A video grown in place is read by its fixed layout, whatever its list
    // sizes say, as OdmlAvi reads it: its super index sits at a known place.
    unsigned char fixed[8];
    if (source.read(odmlIndx, fixed, sizeof fixed) && isTag(fixed, "indx"))
    {
        unsigned char lists[12];
        if (source.read(88, lists, sizeof lists) && isTag(lists, "LIST") && isTag(lists + 8, "strl"))
        {
            Chunk indx;
            indx.offset = odmlIndx;
            std::memcpy(indx.tag, fixed, 4);
            indx.size = get32(fixed + 4);
            return fromSuperIndex(source, indx, n);
        }
    }
    const std::uint64_t riffEnd = std::min<std::uint64_t>(8ull + get32(riff + 4), source.size());
    const std::vector<Chunk> top = chunks(source, 12, riffEnd);
    const Chunk* hdrl = findChunk(top, "LIST", "hdrl");
    if (!hdrl)
        return std::nullopt;
    const std::vector<Chunk> headers = chunks(source, hdrl->data() + 4, hdrl->end());
    std::uint64_t streamLength = 0;
    if (const Chunk* strl = findChunk(headers, "LIST", "strl"))
    {
        const std::vector<Chunk> stream = chunks(source, strl->data() + 4, strl->end());
        if (const Chunk* indx = findChunk(stream, "indx"))
            return fromSuperIndex(source, *indx, n);
        unsigned char length[4];
        if (const Chunk* strh = findChunk(stream, "strh"))
            if (strh->size >= 36 && source.read(strh->data() + 32, length, sizeof length))
                streamLength = get32(length);
    }
    const Chunk* movi = findChunk(top, "LIST", "movi");
    const Chunk* idx1 = findChunk(top, "idx1");
    if (!movi || !idx1)
        return std::nullopt;
    return fromIdx1(source, *movi, *idx1, streamLength, n);
}
} // namespace AviFrames
