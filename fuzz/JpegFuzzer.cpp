// The JPEG frame header reader on any bytes, as the timelapse assembly calls
// it on every file of a picture directory. A header it accepts must describe
// a picture a Motion-JPEG decoder can be set up for.

#include "media/Jpeg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto frame = Jpeg::readFrame(data, size);
    if (!frame)
        return 0;
    if (frame->width < 1 || frame->width > 65535 || frame->height < 1 || frame->height > 65535 ||
        frame->components < 1 || frame->components > 4 || !frame->sameFormat(*frame))
        std::abort();
    return 0;
}
