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

std::optional<Frame> readFrame(const unsigned char* data, std::size_t size)
{
    if (size < 4 || data[0] != marker || data[1] != startOfImage || data[size - 2] != marker ||
        data[size - 1] != endOfImage)
        return std::nullopt;

    std::optional<Frame> frame;
    std::size_t pos = 2;
    while (pos < size)
    {
        if (data[pos] != marker)
            return std::nullopt;
        while (pos < size && data[pos] == marker) // fill bytes may pad a marker
            ++pos;
        if (pos >= size)
            return std::nullopt;
        const unsigned char code = data[pos++];
        if (hasNoLength(code))
            continue;
        if (code == 0x00 || code == startOfImage || code == endOfImage || size - pos < 2)
            return std::nullopt;
        const int length = read16(data + pos);
        if (length < 2 || static_cast<std::size_t>(length) > size - pos)
            return std::nullopt;
        if (code == startOfScan)
            return frame; // the frame header must come before the first scan
        if (isOtherFrameHeader(code))
            return std::nullopt;
        if (isSupportedFrameHeader(code))
        {
            if (frame) // one frame per file
                return std::nullopt;
            frame = parseFrameHeader(data + pos + 2, length - 2);
            if (!frame)
                return std::nullopt;
        }
        pos += static_cast<std::size_t>(length);
    }
    return std::nullopt;
}
} // namespace Jpeg
