#include "media/JpegDecoder.h"

#include <csetjmp>
#include <cstdio>

extern "C"
{
#include <jpeglib.h>
}

namespace Jpeg
{
namespace
{
// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to decode(), which then holds no C++ object that a
// jump would skip the destructor of.
struct ErrorManager
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void fail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings (a corrupt byte the decoder recovers from) are not printed.
void quiet(j_common_ptr, int) {}

// Whatever a caller allows, never more than this (16384x16384): the
// header check before the decoder is the budget, this the last stop.
constexpr unsigned long long maxDecoderPixels = 1ull << 28;

// The scale in eighths: the smallest whose width is at least the one asked.
unsigned int eighths(unsigned int imageWidth, int width)
{
    if (width <= 0)
        return 8;
    for (unsigned int scale = 1; scale < 8; ++scale)
    {
        if ((imageWidth * scale + 7) / 8 >= static_cast<unsigned int>(width))
            return scale;
    }
    return 8;
}

// One decompressor a thread, kept between pictures: setting one up and
// tearing it down (libjpeg's memory pools) costs about a quarter of decoding
// a camera frame at a reduced scale.
struct Decompressor
{
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    bool ready = false;

    Decompressor()
    {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = fail;
        errors.base.emit_message = quiet;
        // Only an allocation can fail here; the decompressor then stays unused.
        if (setjmp(errors.jump))
            return;
        jpeg_create_decompress(&info);
        ready = true;
    }
    ~Decompressor()
    {
        if (ready)
            jpeg_destroy_decompress(&info);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

// Decodes into image, which the caller owns; false on any error. Written
// without C++ objects of its own, for the jump. Whatever state the last
// picture left the decompressor in (an error, an exception from the
// matrix), it starts afresh.
bool decode(Decompressor& decompressor, const unsigned char* data, std::size_t size, int width, bool grey,
            unsigned long long maxPixels, cv::Mat& image)
{
    jpeg_decompress_struct& info = decompressor.info;
    if (setjmp(decompressor.errors.jump))
    {
        jpeg_abort_decompress(&info);
        return false;
    }
    jpeg_abort_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    // A header may claim up to 65535x65535; the data would never fill it.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        static_cast<unsigned long long>(info.image_width) * info.image_height > maxPixels ||
        static_cast<unsigned long long>(info.image_width) * info.image_height > maxDecoderPixels)
    {
        jpeg_abort_decompress(&info);
        return false;
    }
    info.scale_num = eighths(info.image_width, width);
    info.scale_denom = 8;
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // Speed over the last bit of accuracy: both stay within a grey level.
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    image.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width),
                 grey ? CV_8UC1 : CV_8UC3);
    while (info.output_scanline < info.output_height)
    {
        JSAMPROW row = image.ptr<unsigned char>(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}
} // namespace

bool decodeScaled(const unsigned char* data, std::size_t size, int width, bool grey,
                  unsigned long long maxPixels, cv::Mat& picture)
{
    // The claimed size is refused before libjpeg sets up anything for it.
    if (!data || size < 4 || !withinBudget(data, size, maxPixels))
        return false;
    thread_local Decompressor decompressor;
    // The matrix is the caller's, so that a jump out of the decoder leaks
    // nothing: it is freed there whatever happens.
    return decompressor.ready && decode(decompressor, data, size, width, grey, maxPixels, picture);
}

cv::Mat decodeScaled(const unsigned char* data, std::size_t size, int width, bool grey,
                     unsigned long long maxPixels)
{
    cv::Mat image;
    if (!decodeScaled(data, size, width, grey, maxPixels, image))
        return cv::Mat();
    return image;
}
} // namespace Jpeg
