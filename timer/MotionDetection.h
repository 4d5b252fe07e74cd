#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <string>

namespace Timer
{
// Watches a camera for motion by comparing each frame with the one before it.
//
// A comparison takes the absolute difference of the two frames pixel by
// pixel, turns it grey and marks every pixel whose grey difference is above
// 150. One marked pixel is motion. There is no minimum area, no smoothing and
// no noise filter, so a single hot pixel or a flicker of that size triggers
// it, while an object that moves slowly, or whose brightness is close to the
// background's, may never do. A change of lighting (a lamp switched on, the
// sun behind a cloud, the camera's own exposure control) changes most pixels
// at once and counts as motion too. The grey conversion weighs the channels
// (a frame is blue, green, red, converted with the weights of red, green,
// blue), so a change in one colour channel alone never exceeds the threshold.
//
// On motion, check takes a dated picture through its own Picture on the same
// source and keeps it in memory; nothing is written to disk. The detector has
// no thread or timer: whoever owns it calls check at the rate it wants, from
// one thread at a time.
class MotionDetection
{
public:
    // Opens the first capture device.
    MotionDetection();
    // Opens the given capture source (see Camera::open) and keeps it open for
    // the detector's life; pictures on motion are taken from the same source.
    // Throws Poco::ApplicationException "Camera could not be opened!".
    explicit MotionDetection(const std::string& source);
    MotionDetection(const MotionDetection&) = delete;
    MotionDetection& operator=(const MotionDetection&) = delete;

    // One comparison, and a dated picture kept when it finds motion. A failed
    // picture is reported on standard error and the previous one kept.
    // Image-library errors of the comparison (a read that gives no frame, two
    // frames of different sizes) reach the caller as cv::Exception; after a
    // read that gave no frame, the next call starts over as the first does.
    void check();

    // The dated picture of the latest motion, sharing its pixels; empty until
    // the first motion.
    cv::Mat motionPicture() const { return _motionPicture; }

protected:
    // Reads the next frame and compares it with the one before it. The first
    // call, and the call after a read that gave no frame, only read.
    bool _motionDetected();

private:
    static constexpr double _threshold = 150;

    const std::string _source;
    cv::Mat _previousFrame;
    cv::Mat _currentFrame;
    cv::Mat _difference;
    cv::Mat _motionPicture;
    cv::VideoCapture _capture;
};
} // namespace Timer
