/*
 * Records solid-colour frames through Video and reads them back with OpenCV's FFmpeg backend to
 * compare count, size, rate and colour. The other tests cover refusals: targets that cannot be
 * opened, and frames of the wrong size or type in the middle of a recording. Files are read back
 * only after the Video has gone out of scope.
 */
#include "media/Video.h"

#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <vector>

using TestSupport::TempDir;

namespace
{
// Width first, then height, whereas the cv::Mat constructor taking two ints wants rows first.
const cv::Size size(64, 48);

// Distinct colours, so that frames read back can be told apart and a grey
// video would show.
cv::Mat frame(int i)
{
    // Channels are blue, green, red: frame 0 is (0, 200, 120) and frame 4 is (160, 40, 120).
    // Neighbours differ by 40 in blue and green, ten times the error of 4 that the tests tolerate.
    // With i from 0 to 4 the values stay within 0 to 255.
    return cv::Mat(size, CV_8UC3, cv::Scalar(40 * i, 200 - 40 * i, 120));
}

// Gives an empty vector when the file does not open, and then leaves fps untouched.
std::vector<cv::Mat> readFrames(const std::string& path, double* fps = nullptr)
{
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if (!capture.isOpened())
        return {};
    if (fps)
        *fps = capture.get(cv::CAP_PROP_FPS);
    std::vector<cv::Mat> frames;
    // The clone is needed because copying a cv::Mat shares its pixels, and the next read may reuse
    // the same buffer.
    for (cv::Mat image; capture.read(image);)
        frames.push_back(image.clone());
    return frames;
}

// Largest difference of any channel's mean; Motion-JPEG is lossy.
double colourError(const cv::Mat& a, const cv::Mat& b)
{
    const cv::Scalar difference = cv::mean(a) - cv::mean(b);
    return std::max({std::abs(difference[0]), std::abs(difference[1]), std::abs(difference[2])});
}
} // namespace

TEST(Video, RecordedFramesReadBackWithTheirCountSizeRateAndColour)
{
    TempDir dir;
    {
        Video video(dir / "out.avi", 7, size);
        EXPECT_EQ(video.frameSize(), size);
        for (int i = 0; i < 5; ++i)
            video.record(frame(i));
    }
    cv::VideoCapture capture(dir / "out.avi", cv::CAP_FFMPEG);
    EXPECT_EQ(static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)),
              cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));

    double fps = 0;
    const std::vector<cv::Mat> frames = readFrames(dir / "out.avi", &fps);
    EXPECT_EQ(fps, 7);
    // Fatal on a mismatch, since the loop below indexes five frames.
    ASSERT_EQ(frames.size(), 5u);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(frames[i].size(), size);
        EXPECT_LT(colourError(frames[i], frame(i)), 4) << "frame " << i;
    }
}

TEST(Video, WhatCannotBeOpenedIsVideoNotOpened)
{
    TempDir dir;
    // A directory under the video's name: the path exists but cannot be opened as a file for
    // writing.
    Poco::File(dir / "taken.avi").createDirectory();
    struct Case
    {
        std::string path;
        int fps;
        cv::Size size;
    };
    // The first three cases have an unusable path; the last two have a good path but a zero rate
    // or an empty size.
    const Case cases[] = {
        {dir / "missing/out.avi", 10, size},   {dir / "taken.avi", 10, size},
        {dir / "no-extension", 10, size},      {dir / "out.avi", 0, size},
        {dir / "out.avi", 10, cv::Size(0, 0)},
    };
    for (const Case& c : cases)
    {
        try
        {
            Video video(c.path, c.fps, c.size);
            ADD_FAILURE() << c.path << " at " << c.fps << " fps, " << c.size << " opened";
        }
        catch (const Poco::ApplicationException& e)
        {
            EXPECT_EQ(e.message(), "Video could not be opened!") << c.path;
        }
    }
    // The two cases naming out.avi must be refused without leaving a file behind.
    EXPECT_FALSE(Poco::File(dir / "out.avi").exists());
}

TEST(Video, AFrameThatDoesNotFitIsAnErrorAndTheFileStaysPlayable)
{
    TempDir dir;
    struct Case
    {
        cv::Mat frame;
        std::string message;
    };
    // Rows come first here, so Mat(24, 32) is reported as 32x24. An empty Mat also has type
    // CV_8UC1, so expecting the size message for it fixes that size is checked before type.
    const Case cases[] = {
        {cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(255)),
         "Frame size differs from the video's: 32x24 given, 64x48 expected"},
        {cv::Mat(), "Frame size differs from the video's: 0x0 given, 64x48 expected"},
        {cv::Mat(size, CV_8UC1, cv::Scalar::all(255)), "Frame is not an 8-bit colour image: CV_8UC1 given"},
        {cv::Mat(size, CV_8UC4, cv::Scalar::all(255)), "Frame is not an 8-bit colour image: CV_8UC4 given"},
        {cv::Mat(size, CV_16UC3, cv::Scalar::all(255)), "Frame is not an 8-bit colour image: CV_16UC3 given"},
    };
    {
        Video video(dir / "out.avi", 10, size);
        video.record(frame(0));
        video.record(frame(1));
        for (const Case& c : cases)
        {
            try
            {
                video.record(c.frame);
                ADD_FAILURE() << c.frame.size() << " " << c.frame.type() << " recorded";
            }
            catch (const Poco::InvalidArgumentException& e)
            {
                EXPECT_EQ(e.message(), c.message);
            }
        }
        // Recording must still work after the refusals; the count of three below shows that no
        // refused frame got into the file.
        video.record(frame(2));
    }
    const std::vector<cv::Mat> frames = readFrames(dir / "out.avi");
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(colourError(frames[i], frame(i)), 4) << "frame " << i;
}
