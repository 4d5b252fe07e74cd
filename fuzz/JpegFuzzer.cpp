// The JPEG frame header reader on any bytes, as the timelapse assembly calls
// it on every file of a picture directory. A header it accepts must describe
// a picture a Motion-JPEG decoder can be set up for. What it accepts from a
// camera is then made whole (the standard Huffman tables inserted), which
// must leave a JPEG of the same header with tables, and decoded at a reduced
// scale, which must not fail in any other way than giving nothing; one whose
// header claims more than the budget is not decoded at all.

#include "media/Jpeg.h"
#include "media/JpegDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The budget's header check reads any bytes, and agrees with the whole
    // file's reader where both read one.
    const auto header = Jpeg::readHeader(data, size);
    const auto frame = Jpeg::readFrame(data, size);
    if (header && Jpeg::withinBudget(data, size, 0))
        std::abort();
    if (!frame)
        return 0;
    if (!header || header->width != frame->width || header->height != frame->height)
        std::abort();
    // Over a budget just below its claim, nothing is decoded.
    const unsigned long long pixels = static_cast<unsigned long long>(frame->width) * frame->height;
    if (!Jpeg::decodeScaled(data, size, 64, true, pixels - 1).empty())
        std::abort();
    if (frame->width < 1 || frame->width > 65535 || frame->height < 1 || frame->height > 65535 ||
        frame->components < 1 || frame->components > 4 || !frame->sameFormat(*frame))
        std::abort();

    const std::vector<unsigned char> whole =
        Jpeg::withHuffmanTables(std::vector<unsigned char>(data, data + size));
    const auto again = Jpeg::readFrame(whole.data(), whole.size());
    if (!again || !again->sameFormat(*frame) || !Jpeg::hasHuffmanTables(whole.data(), whole.size()))
        std::abort();
    // Small pictures only: a header may claim any size, and the decoder
    // fills what the data lacks.
    if (std::size_t(frame->width) * std::size_t(frame->height) <= 1u << 20)
    {
        const cv::Mat grey = Jpeg::decodeScaled(whole.data(), whole.size(), 64, true);
        if (!grey.empty() && (grey.channels() != 1 || grey.cols > frame->width || grey.rows > frame->height))
            std::abort();
    }
    return 0;
}
