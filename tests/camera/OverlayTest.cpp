#include "camera/Overlay.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace
{
int whitePixelsIn(const cv::Mat& image, const cv::Rect& region)
{
    cv::Mat channels[3];
    cv::split(image(region), channels);
    return cv::countNonZero(channels[0] == 255);
}
} // namespace

TEST(Overlay, BandCoversTheBottom35RowsAndHoldsTheText)
{
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(128));
    cv::Mat view = image; // the overlay draws through a shared copy
    Overlay().putDateOnPicture(view);

    // Untouched above the band.
    EXPECT_EQ(cv::countNonZero(image.rowRange(0, 445).reshape(1) != 128), 0);
    // The band is black except for the white text, which starts at x 1 and
    // has its baseline at y 470.
    const cv::Mat band = image.rowRange(445, 480).reshape(1);
    EXPECT_EQ(cv::countNonZero((band != 0) & (band != 255)), 0);
    EXPECT_GT(whitePixelsIn(image, cv::Rect(1, 445, 40, 26)), 0);
    EXPECT_EQ(whitePixelsIn(image, cv::Rect(0, 445, 1, 35)), 0);
    EXPECT_EQ(whitePixelsIn(image, cv::Rect(0, 471, 640, 9)), 0) << "text below the baseline at 470";
    EXPECT_EQ(whitePixelsIn(image, cv::Rect(400, 445, 240, 35)), 0) << "text is about 330 pixels wide";
}

TEST(Overlay, FrameUnder35RowsIsBlackedOutBehindTheText)
{
    cv::Mat image(20, 100, CV_8UC3, cv::Scalar::all(128));
    Overlay().putDateOnPicture(image);
    const cv::Mat flat = image.reshape(1);
    EXPECT_EQ(cv::countNonZero((flat != 0) & (flat != 255)), 0);
}
