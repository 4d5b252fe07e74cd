/*
 * Makes input for video tests and measures pictures. stillScene() gives a background, and
 * noisyShot() derives frames from a copy of it, so one scene serves many shots. The source strings
 * come from plainPipeline() and writeImageSequence().
 */
#include "tests/support/Sources.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/Pictures.h"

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
        // Must number files as the returned pattern does: frame 7 is 007.png.
        std::snprintf(name, sizeof name, "/%03zu.png", i);
        cv::imwrite(dir + name, frames[i]);
    }
    return dir + "/%03d.png";
}

cv::Mat stillScene(int seed)
{
    cv::Mat grey;
    cv::cvtColor(testImage(320, 240, seed), grey, cv::COLOR_BGR2GRAY);
    // With a zero size OpenCV derives the kernel from sigma 4. Blurring narrows the brightness
    // range, which equalizeHist then spreads again.
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 4);
    cv::equalizeHist(grey, grey);
    cv::Mat image;
    cv::cvtColor(grey, image, cv::COLOR_GRAY2BGR);
    return image;
}

cv::Mat noisyShot(const cv::Mat& scene, cv::RNG& rng, double noise, int x, int light)
{
    cv::Mat frame = scene.clone();
    if (x >= 0)
        cv::rectangle(frame, cv::Rect(x, 100, 24, 24), cv::Scalar(20, 30, 40), -1);
    // Signed 16-bit holds negative deviations and sums past 255; converting back saturates, so 250
    // + 10 gives 255.
    cv::Mat deviation(frame.size(), CV_16SC3);
    rng.fill(deviation, cv::RNG::NORMAL, light, noise);
    cv::Mat noisy;
    frame.convertTo(noisy, CV_16SC3);
    noisy += deviation;
    noisy.convertTo(frame, CV_8UC3);
    return frame;
}

double meanBrightness(const cv::Mat& image, const cv::Rect& region)
{
    // Channels an image lacks have mean 0, so grey 120 gives 120 / 1.
    const cv::Scalar mean = cv::mean(image(region));
    return (mean[0] + mean[1] + mean[2]) / image.channels();
}
} // namespace TestSupport
