#pragma once

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace TestSupport
{
// Writes count pictures of the given image into dir (ending in "/"), one a
// second from 2016-01-02 03:04:05 on, and returns their names in order.
std::vector<std::string> writePictures(const std::string& dir, const cv::Mat& image, int count);

// A small JPEG (about 1 KB) whose frame header claims width x height: a
// decoder that believes it allocates for the claim (16000x16000 is
// gigabytes) and decodes grey where the data runs out. Made by encoding a
// 32x32 picture, progressive or baseline, and patching its header.
std::vector<unsigned char> jpegBomb(int width, int height, bool progressive = true);

// A textured colour test image, different for every seed.
cv::Mat testImage(int width, int height, int seed);

// A camera's frames: three good 160x120 JPEGs, then a bomb claiming
// 16000x16000; the same with 30000x30000 and with 65000x65000.
std::vector<std::vector<unsigned char>> bombsAmongGoodFrames();

struct VideoInfo
{
    int frames = 0; // counted by decoding, not from the header
    double fps = 0;
    cv::Size size;
    std::string fourcc;
};
VideoInfo readVideo(const std::string& path);

// Names in dir matching the pattern, sorted.
std::vector<std::string> filesMatching(const std::string& dir, const std::string& pattern);
// Timelapse videos in dir: "<first stamp> - <last stamp>.avi".
std::vector<std::string> videosIn(const std::string& dir);
// Pictures in dir: "IMG_<UTC stamp>.jpg", none for a folder not there.
std::vector<std::string> picturesIn(const std::string& dir);
// Clips and videos in dir as videosIn, none for a folder not there.
std::vector<std::string> clipsIn(const std::string& dir);
// The image encoded as a JPEG of OpenCV's default quality.
std::vector<unsigned char> jpegOf(const cv::Mat& image);
// Checks every video in videoDir against the pictures in pictureDir: named
// after the first picture and a later one, holding every picture up to that
// one at the given rate; and that no temporary file is left in either.
void expectVideosCoverPictures(const std::string& videoDir, const std::string& pictureDir, double fps);
} // namespace TestSupport
