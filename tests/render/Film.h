#pragma once

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

// What the render tests plant and read back: timelapse pictures of distinct,
// smooth content (noise would not survive H.264 at a usual quality), and a
// film decoded with FFmpeg's own libraries.
namespace RenderTest
{
// Picture i: a colour that changes with i and a square that moves with it.
cv::Mat picture(int width, int height, int i);

// Writes count pictures "IMG_<stamp>Z.jpg" into dir (ending in "/"), one a
// second from 2016-01-02 03:04:05 plus startSecond; returns their paths.
std::vector<std::string> plant(const std::string& dir, int count, int width = 320, int height = 240,
                               int startSecond = 0);

struct Film
{
    bool opened = false;
    std::string codec;       // "h264"
    std::string pixelFormat; // "yuv420p"
    int width = 0;
    int height = 0;
    int frames = 0;         // decoded
    double seconds = 0;     // the stream's duration
    bool moovFirst = false; // the index before the data (faststart)
    cv::Mat first;          // BGR
    cv::Mat last;
};
Film decode(const std::string& path);

// The mean absolute difference of two BGR pictures per channel, 0 to 255.
double meanDifference(const cv::Mat& a, const cv::Mat& b);

// Files in dir whose names start with '.' (temporaries).
std::vector<std::string> hiddenFiles(const std::string& dir);
} // namespace RenderTest
