#pragma once

#include <cstddef>
#include <optional>
#include <vector>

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

// Pixels a picture the program did not take itself may claim before it is
// decoded: pictures found in the media folders (thumbnails) and videos'
// frames. 2^25 (33,554,432) holds an 8K UHD picture (7680x4320) with room;
// a progressive JPEG of that size costs its decoder about 6 bytes a pixel in
// coefficients, so every decode stays within about 200 MB whatever a file
// claims.
constexpr unsigned long long maxFilePixels = 1ull << 25;

// What the frame header (SOF) of a JPEG claims, read by walking the markers
// up to it, before anything is decoded or allocated: nothing when the bytes
// do not start a JPEG or end before a whole baseline, extended or
// progressive frame header. Unlike readFrame, what follows the header is not
// looked at, so a file cut short after it still tells its size.
std::optional<Frame> readHeader(const unsigned char* data, std::size_t size);

// Whether the frame header claims at most maxPixels pixels: false when it
// claims more or cannot be read. A decoder allocates for the size a header
// claims (a 1 KB file may claim 65535x65535), so every decode asks first.
bool withinBudget(const unsigned char* data, std::size_t size, unsigned long long maxPixels);

// The frame header of a whole JPEG file held in memory, or nothing when the
// bytes are not a complete 8-bit baseline, extended or progressive JPEG: no
// start-of-image marker, no frame header before the first scan, no scan, or
// not ending with the end-of-image marker (so a file cut short is refused).
// The entropy-coded data is not examined.
std::optional<Frame> readFrame(const unsigned char* data, std::size_t size);

// Whether a Huffman table segment comes before the first scan. Webcams and
// network cameras often leave them out of their Motion-JPEG frames, relying
// on the tables of the JPEG standard (Annex K), which most image viewers and
// browsers do not assume. Meant for bytes readFrame accepts.
bool hasHuffmanTables(const unsigned char* data, std::size_t size);

// The bytes as they are when they have Huffman tables, otherwise with the
// standard tables inserted before the first scan: a whole JPEG that any
// decoder reads. Meant for bytes readFrame accepts.
std::vector<unsigned char> withHuffmanTables(std::vector<unsigned char> jpeg);
} // namespace Jpeg
