#include "media/Jpeg.h"

#include <algorithm>

namespace Jpeg
{
namespace
{
constexpr unsigned char marker = 0xFF;
constexpr unsigned char startOfImage = 0xD8;
constexpr unsigned char endOfImage = 0xD9;
constexpr unsigned char startOfScan = 0xDA;

constexpr unsigned char defineHuffmanTables = 0xC4;

// The four tables of the JPEG standard's Annex K.3 (luminance and
// chrominance, DC and AC) in one DHT segment, as Motion-JPEG decoders assume
// them when a frame has none.
const unsigned char standardHuffmanTables[] = {
    0xFF, 0xC4, 0x01, 0xA2, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x10,
    0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7D, 0x01,
    0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62,
    0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35,
    0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56,
    0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5,
    0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2,
    0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
    0x09, 0x0A, 0x0B, 0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00,
    0x01, 0x02, 0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
    0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52,
    0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A,
    0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
    0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
    0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
    0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

int read16(const unsigned char* p)
{
    return (p[0] << 8) | p[1];
}

// Markers that stand alone, without a length: the restart markers and TEM.
bool hasNoLength(unsigned char code)
{
    return (code >= 0xD0 && code <= 0xD7) || code == 0x01;
}

// SOF0 to SOF2: Huffman-coded baseline, extended and progressive frames,
// which every Motion-JPEG decoder reads.
bool isSupportedFrameHeader(unsigned char code)
{
    return code >= 0xC0 && code <= 0xC2;
}

// The other SOF markers (lossless, hierarchical, arithmetic-coded). 0xC4
// (DHT), 0xC8 (JPG) and 0xCC (DAC) share the range but are not frames.
bool isOtherFrameHeader(unsigned char code)
{
    return code >= 0xC3 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

std::optional<Frame> parseFrameHeader(const unsigned char* segment, int length)
{
    // precision, height, width, component count, then 3 bytes per component
    if (length < 6)
        return std::nullopt;
    Frame frame;
    const int precision = segment[0];
    frame.height = read16(segment + 1);
    frame.width = read16(segment + 3);
    frame.components = segment[5];
    if (precision != 8 || frame.height == 0 || frame.width == 0 || frame.components == 0 ||
        frame.components > 4 || length != 6 + 3 * frame.components)
        return std::nullopt;
    for (int i = 0; i < frame.components; ++i)
        frame.sampling[i] = segment[6 + 3 * i + 1];
    return frame;
}
} // namespace

bool Frame::sameFormat(const Frame& other) const
{
    return width == other.width && height == other.height && components == other.components &&
           std::equal(sampling, sampling + 4, other.sampling);
}

namespace
{
enum class Step
{
    Next, // on to the next segment, whose length must be sound
    Done, // the walk has what it looked for
    Bad   // the data is no JPEG the walk can read
};

// Walks the segments after SOI: visit(code, marker, body) is called for each
// segment that has a length, with the offsets of its marker and of its
// length field (2 bytes of which are there), and says how to go on. Fill
// bytes before a marker and markers without a length are passed over. Bad
// when a segment does not parse or the data ends before visit is done.
template <typename Visit> Step walkSegments(const unsigned char* data, std::size_t size, Visit&& visit)
{
    if (!data || size < 4 || data[0] != marker || data[1] != startOfImage)
        return Step::Bad;
    std::size_t pos = 2;
    while (pos < size)
    {
        if (data[pos] != marker)
            return Step::Bad;
        const std::size_t at = pos;
        while (pos < size && data[pos] == marker) // fill bytes may pad a marker
            ++pos;
        if (pos >= size)
            return Step::Bad;
        const unsigned char code = data[pos++];
        if (hasNoLength(code))
            continue;
        if (size - pos < 2)
            return Step::Bad;
        const Step step = visit(code, at, pos);
        if (step != Step::Next)
            return step;
        const std::size_t length = static_cast<std::size_t>(read16(data + pos));
        if (length < 2 || length > size - pos)
            return Step::Bad;
        pos += length;
    }
    return Step::Bad;
}

// The offset of the first scan's marker, and whether a DHT segment came
// before it; nothing when the segments before the scan do not parse.
struct FirstScan
{
    std::size_t offset = 0;
    bool tables = false;
};

std::optional<FirstScan> findFirstScan(const unsigned char* data, std::size_t size)
{
    FirstScan scan;
    const Step step = walkSegments(data, size,
                                   [&](unsigned char code, std::size_t at, std::size_t)
                                   {
                                       if (code == startOfScan)
                                       {
                                           scan.offset = at;
                                           return Step::Done;
                                       }
                                       if (code == defineHuffmanTables)
                                           scan.tables = true;
                                       return Step::Next;
                                   });
    return step == Step::Done ? std::optional<FirstScan>(scan) : std::nullopt;
}

// The segment's length field fits the data.
bool segmentFits(const unsigned char* data, std::size_t size, std::size_t body)
{
    const int length = read16(data + body);
    return length >= 2 && static_cast<std::size_t>(length) <= size - body;
}
} // namespace

std::optional<Frame> readHeader(const unsigned char* data, std::size_t size)
{
    std::optional<Frame> frame;
    walkSegments(data, size,
                 [&](unsigned char code, std::size_t, std::size_t body)
                 {
                     if (code == 0x00 || code == startOfImage || code == endOfImage || code == startOfScan ||
                         isOtherFrameHeader(code) || !segmentFits(data, size, body))
                         return Step::Bad;
                     if (!isSupportedFrameHeader(code))
                         return Step::Next;
                     frame = parseFrameHeader(data + body + 2, read16(data + body) - 2);
                     return Step::Done;
                 });
    return frame;
}

bool withinBudget(const unsigned char* data, std::size_t size, unsigned long long maxPixels)
{
    const auto header = readHeader(data, size);
    return header && static_cast<unsigned long long>(header->width) * header->height <= maxPixels;
}

bool hasHuffmanTables(const unsigned char* data, std::size_t size)
{
    const auto scan = findFirstScan(data, size);
    return !scan || scan->tables;
}

std::vector<unsigned char> withHuffmanTables(std::vector<unsigned char> jpeg)
{
    const auto scan = findFirstScan(jpeg.data(), jpeg.size());
    if (!scan || scan->tables)
        return jpeg;
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(scan->offset), std::begin(standardHuffmanTables),
                std::end(standardHuffmanTables));
    return jpeg;
}

std::optional<Frame> readFrame(const unsigned char* data, std::size_t size)
{
    if (!data || size < 4 || data[size - 2] != marker || data[size - 1] != endOfImage)
        return std::nullopt;
    std::optional<Frame> frame;
    const Step step = walkSegments(data, size,
                                   [&](unsigned char code, std::size_t, std::size_t body)
                                   {
                                       if (code == 0x00 || code == startOfImage || code == endOfImage ||
                                           !segmentFits(data, size, body))
                                           return Step::Bad;
                                       if (code == startOfScan)
                                           // the frame header must come before the first scan
                                           return frame ? Step::Done : Step::Bad;
                                       if (isOtherFrameHeader(code))
                                           return Step::Bad;
                                       if (isSupportedFrameHeader(code))
                                       {
                                           if (frame) // one frame per file
                                               return Step::Bad;
                                           frame = parseFrameHeader(data + body + 2, read16(data + body) - 2);
                                           if (!frame)
                                               return Step::Bad;
                                       }
                                       return Step::Next;
                                   });
    return step == Step::Done ? frame : std::nullopt;
}
} // namespace Jpeg
