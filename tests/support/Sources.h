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

// The mean of each channel over a region of an image, as one number (0..255).
double meanBrightness(const cv::Mat& image, const cv::Rect& region);
} // namespace TestSupport
