#pragma once

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace TestSupport
{
// A GStreamer capture source of one plain colour ("white", "black", ...).
std::string plainPipeline(const std::string& pattern, int width, int height);

// Writes the frames as dir/000.png, dir/001.png, ... and returns the
// image-sequence source that plays them.
std::string writeImageSequence(const std::string& dir, const std::vector<cv::Mat>& frames);

// A still scene of soft shapes with every brightness equally often, like a
// room, 320x240; another one for every seed.
cv::Mat stillScene(int seed = 1);

// The scene under fresh sensor noise of the given deviation, a dark 24-pixel
// object at x when x is not negative, and light levels added.
cv::Mat noisyShot(const cv::Mat& scene, cv::RNG& rng, double noise, int x = -1, int light = 0);

// The mean of each channel over a region of an image, as one number (0..255).
double meanBrightness(const cv::Mat& image, const cv::Rect& region);
} // namespace TestSupport
