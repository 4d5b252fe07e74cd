// bench_bomb <file> <width> <height>
// Writes a progressive JPEG of about a kilobyte whose header claims
// width x height pixels: a 32x32 picture with its frame header patched, so
// that a decoder that believes it allocates for the claim.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: bench_bomb <file> <width> <height>\n");
        return 2;
    }
    const int width = std::stoi(argv[2]);
    const int height = std::stoi(argv[3]);
    cv::Mat picture(32, 32, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 50, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // Segment by segment to the SOF2 one: marker, length, precision, height,
    // width.
    for (std::size_t i = 2; i + 9 < bytes.size(); i += 2 + std::size_t((bytes[i + 2] << 8) | bytes[i + 3]))
        if (bytes[i + 1] == 0xC2)
        {
            bytes[i + 5] = static_cast<unsigned char>(height >> 8);
            bytes[i + 6] = static_cast<unsigned char>(height & 0xFF);
            bytes[i + 7] = static_cast<unsigned char>(width >> 8);
            bytes[i + 8] = static_cast<unsigned char>(width & 0xFF);
            std::ofstream(argv[1], std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            return 0;
        }
    std::fprintf(stderr, "no frame header\n");
    return 1;
}
