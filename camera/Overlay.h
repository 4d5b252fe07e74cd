#pragma once

#include <Poco/Timestamp.h>
#include <opencv2/core/mat.hpp>

// Draws the date band onto a picture.
class Overlay
{
public:
    static constexpr int bandHeight = 35;

    // Blackens the bottom 35 rows and writes the current UTC time into them in
    // white. The matrix shares its pixels with the caller's, so the caller's
    // picture is drawn on.
    void putDateOnPicture(cv::Mat image);
    // The same with the UTC time of the given moment, such as a frame's
    // capture.
    void putDateOnPicture(cv::Mat image, const Poco::Timestamp& time);
};
