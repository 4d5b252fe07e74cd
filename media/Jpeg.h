#pragma once

#include <cstddef>
#include <optional>

// Reading the frame header of a JPEG file without decoding it, which is all
// that is needed to put the file unchanged into a Motion-JPEG video.
namespace Jpeg
{
// What the frame header says about the picture. Frames of one video must
// agree in all of it: a decoder set up for the first frame may not follow a
// change of size, colour components or chroma subsampling.
struct Frame
{
    int width = 0;
    int height = 0;
    int components = 0;
    // Horizontal and vertical sampling factors of each component, as stored.
    unsigned char sampling[4] = {0, 0, 0, 0};

    bool sameFormat(const Frame& other) const;
};

// The frame header of a whole JPEG file held in memory, or nothing when the
// bytes are not a complete 8-bit baseline, extended or progressive JPEG: no
// start-of-image marker, no frame header before the first scan, no scan, or
// not ending with the end-of-image marker (so a file cut short is refused).
// The entropy-coded data is not examined.
std::optional<Frame> readFrame(const unsigned char* data, std::size_t size);
} // namespace Jpeg
