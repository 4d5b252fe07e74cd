#pragma once

#include "media/Jpeg.h"

#include <opencv2/core/mat.hpp>

#include <cstddef>

namespace Jpeg
{
// Decodes a JPEG held in memory at the smallest of the decoder's reduced
// scales (1/8, 2/8, ... 8/8 of the size) that is still at least width pixels
// wide, which costs a fraction of a full decode: an analysis or a preview
// that needs 320 or 640 pixels wide scales the rest itself, from far fewer
// pixels. A width of 0 or more than the picture's decodes it whole. grey
// gives one 8-bit channel (from the luminance alone, without colour
// conversion), otherwise BGR as OpenCV has it. An empty matrix when the bytes
// are no JPEG the decoder reads, or whose frame header claims more than
// maxPixels pixels (checked before the decoder allocates anything: see
// Jpeg::withinBudget); never throws.
cv::Mat decodeScaled(const unsigned char* data, std::size_t size, int width, bool grey,
                     unsigned long long maxPixels = maxFilePixels);
// The same into picture, whose pixels are written over when it has the
// size and type already: a caller that decodes every frame of a camera into
// its own buffer allocates nothing per frame. picture must share its pixels
// with nobody who still reads them. False, and picture's contents
// undefined, where the other gives an empty matrix.
bool decodeScaled(const unsigned char* data, std::size_t size, int width, bool grey,
                  unsigned long long maxPixels, cv::Mat& picture);
} // namespace Jpeg
