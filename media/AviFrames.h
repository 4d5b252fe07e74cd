#pragma once

#include "media/OdmlAvi.h"

#include <cstdint>
#include <optional>

// Random access to the frames of a Motion-JPEG AVI through its index: the
// OpenDML super index and the standard index it points to for videos that
// have them (grown videos, and FFmpeg's past a gigabyte), else the legacy
// idx1. Finding a frame reads a few small pieces of the headers and indexes,
// never the frames before it, so that it takes the same time for the first
// and the millionth frame of a video of many gigabytes.
namespace AviFrames
{
// Where frame n (from 0) of stream 0 lies, its chunk header checked against
// the index; nothing when n is past the end or the file is no AVI with an
// index that can be trusted (a video still being written by a muxer has
// none until it is closed). Ends and stays within the source for any input.
std::optional<OdmlAvi::FrameRef> find(const OdmlAvi::Source& source, std::uint64_t n);
} // namespace AviFrames
