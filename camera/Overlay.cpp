/*
 * Burns a UTC time stamp into the pixels of a picture, in place.
 */
#include "camera/Overlay.h"

#include "camera/DateTimeString.h"

#include <opencv2/imgproc.hpp>

void Overlay::putDateOnPicture(cv::Mat image)
{
    putDateOnPicture(image, Poco::Timestamp());
}

void Overlay::putDateOnPicture(cv::Mat image, const Poco::Timestamp& time)
{
    const std::string text = DateTimeString().getISO(true, true, time);
    const int rows = image.rows;
    const int cols = image.cols;
    cv::rectangle(image, cv::Point(0, rows), cv::Point(cols, rows - bandHeight), cv::Scalar::all(0), -1, 8,
                  0);
    // The point is the left end of the text's baseline: with 480 rows it lies at 470, inside the
    // band from 445 down.
    cv::putText(image, text, cv::Point(1, rows - 10), cv::FONT_HERSHEY_DUPLEX, 1.0, cv::Scalar::all(255), 1,
                8, false);
}
