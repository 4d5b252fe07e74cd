#include "tests/support/Sources.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>

namespace TestSupport
{
std::string plainPipeline(const std::string& pattern, int width, int height)
{
    return "videotestsrc pattern=" + pattern + " ! video/x-raw,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + " ! videoconvert ! video/x-raw,format=BGR ! appsink";
}

std::string writeImageSequence(const std::string& dir, const std::vector<cv::Mat>& frames)
{
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%03zu.png", i);
        cv::imwrite(dir + name, frames[i]);
    }
    return dir + "/%03d.png";
}

double meanBrightness(const cv::Mat& image, const cv::Rect& region)
{
    const cv::Scalar mean = cv::mean(image(region));
    return (mean[0] + mean[1] + mean[2]) / image.channels();
}
} // namespace TestSupport
