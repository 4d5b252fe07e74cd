#pragma once

#include <opencv2/videoio.hpp>

#include <string>

namespace Camera
{
// The source used when nothing else is chosen: the first capture device.
constexpr const char* defaultSource = "0";

// GStreamer pipeline behind the source "test": a moving 640x480 pattern.
extern const char* const testPattern;

// Opens a capture source. A source is one of
//   - a device index ("0") or a device path ("/dev/video2"), opened with V4L2;
//   - "test", the built-in moving test pattern;
//   - a GStreamer pipeline, recognised by " ! ", ending in appsink;
//   - anything else (a video file, an image sequence such as "frames/%03d.png",
//     a stream URL), opened the way OpenCV opens it.
// Throws Poco::ApplicationException "Camera could not be opened!" when the
// source does not open.
cv::VideoCapture open(const std::string& source);
} // namespace Camera
