#pragma once

#include "media/OdmlAvi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The time of a video's frame, kept in the video itself: a small JUNK chunk
// right after the frame's own chunk, which players skip and no index points
// to. It goes into the file with its frame, so that whatever survives of a
// video (a growth cut off by a kill, a copy, a rename) keeps the times of
// the frames it has, and a video written before times were kept simply has
// none to find.
namespace FrameTime
{
constexpr std::size_t chunkSize = 24; // header, magic, version, microseconds

// The chunk for a frame taken at micros (microseconds since 1970, UTC).
std::array<unsigned char, chunkSize> chunk(std::int64_t micros);

// The time kept after the frame at ref, when there is one.
std::optional<std::int64_t> after(const OdmlAvi::Source& source, const OdmlAvi::FrameRef& ref);
// The same from the bytes that follow the frame's padded data.
std::optional<std::int64_t> read(const unsigned char* bytes, std::size_t size);
} // namespace FrameTime
