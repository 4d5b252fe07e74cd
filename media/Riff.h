/*
 * Assembles integers byte by byte, so host byte order and pointer alignment don't matter; callers
 * must ensure enough readable bytes.
 */
#pragma once

#include <cstdint>
#include <cstring>

// Reading the little-endian fields and four-character tags of a RIFF file.
namespace Riff
{
inline std::uint32_t get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint16_t get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint64_t get64(const unsigned char* p)
{
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

inline bool isTag(const unsigned char* p, const char* tag)
{
    // Compares exactly four bytes, so the space in "AVI " counts.
    return std::memcmp(p, tag, 4) == 0;
}
} // namespace Riff
