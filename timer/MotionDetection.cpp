#include "timer/MotionDetection.h"

#include "camera/Camera.h"
#include "camera/Messages.h"
#include "camera/Picture.h"

#include <Poco/Exception.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <iostream>

namespace Timer
{
MotionDetection::MotionDetection() : MotionDetection(Camera::defaultSource) {}

MotionDetection::MotionDetection(const std::string& source) : _source(source)
{
    _capture = Camera::open(source);
}

bool MotionDetection::_motionDetected()
{
    // A read fills the matrix it is given in place when that already has the
    // frame's size. Handing the frame over by assignment would leave both
    // names on one buffer, and every frame would be compared with itself.
    // Swapping lets the read overwrite the frame before last instead: two
    // distinct frames, with no copy and no allocation per comparison.
    cv::swap(_previousFrame, _currentFrame);
    _capture >> _currentFrame;
    if (_previousFrame.empty())
        return false;

    cv::absdiff(_previousFrame, _currentFrame, _difference);
    cv::cvtColor(_difference, _difference, cv::COLOR_RGB2GRAY);
    cv::threshold(_difference, _difference, _threshold, 255, cv::THRESH_BINARY);
    return cv::countNonZero(_difference) > 0;
}

void MotionDetection::check()
{
    if (!_motionDetected())
        return;
    try
    {
        Picture picture(_source);
        picture.snap();
        // Without this, a picture that got no frame would replace the last
        // good one with nothing.
        if (picture.get().empty())
            throw Poco::LogicException(Messages::frameEmpty);
        picture.displayDate();
        _motionPicture = picture.get();
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << e.displayText() << std::endl;
    }
}
} // namespace Timer
