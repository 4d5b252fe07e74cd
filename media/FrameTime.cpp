/*
 * Packs a frame's time into a JUNK chunk and reads it back: after locates the chunk behind a
 * frame, and read accepts only the layout chunk writes.
 */
#include "media/FrameTime.h"

#include "media/Riff.h"

#include <cstring>

namespace FrameTime
{
namespace
{
constexpr char magic[4] = {'L', 'X', 'f', 't'};
constexpr std::uint32_t version = 1;
} // namespace

std::array<unsigned char, chunkSize> chunk(std::int64_t micros)
{
    std::array<unsigned char, chunkSize> bytes{};
    const auto put = [&](std::size_t at, std::uint64_t value, int count)
    {
        // Low byte first, as RIFF stores numbers: 16 becomes 10 00 00 00 in hex.
        for (int i = 0; i < count; ++i)
            bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::memcpy(bytes.data(), "JUNK", 4);
    put(4, chunkSize - 8, 4);
    std::memcpy(bytes.data() + 8, magic, 4);
    put(12, version, 4);
    put(16, static_cast<std::uint64_t>(micros), 8);
    return bytes;
}

std::optional<std::int64_t> read(const unsigned char* bytes, std::size_t size)
{
    if (size < chunkSize || !Riff::isTag(bytes, "JUNK") || Riff::get32(bytes + 4) != chunkSize - 8 ||
        std::memcmp(bytes + 8, magic, 4) != 0 || Riff::get32(bytes + 12) != version)
        return std::nullopt;
    return static_cast<std::int64_t>(Riff::get64(bytes + 16));
}

std::optional<std::int64_t> after(const OdmlAvi::Source& source, const OdmlAvi::FrameRef& ref)
{
    // Odd-sized data is padded by one byte: offset 1000 and size 501 give 1502.
    const std::uint64_t at = ref.offset + ref.size + (ref.size & 1);
    unsigned char bytes[chunkSize];
    // Comparing at with the size first keeps the unsigned subtraction from wrapping.
    if (at > source.size() || source.size() - at < chunkSize || !source.read(at, bytes, chunkSize))
        return std::nullopt;
    return read(bytes, chunkSize);
}
} // namespace FrameTime
