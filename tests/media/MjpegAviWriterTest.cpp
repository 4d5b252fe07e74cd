/*
 * Checks a Motion-JPEG AVI writer from both sides: what it writes must open and decode in FFmpeg
 * with the right count, rate, codec and size, and what it cannot open or write must end in an
 * exception with an exact message. Both tests feed it JPEGs made in memory from random noise.
 */
#include "media/MjpegAviWriter.h"

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <vector>

using TestSupport::TempDir;

namespace
{
// Noise hardly compresses, so even a few frames make many bytes. The upper bound of randu is
// exclusive, so 256 covers the full 8-bit range.
std::vector<unsigned char> jpeg(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes);
    return bytes;
}
} // namespace

// The round trip of whole videos is in the timelapse assembly's tests.
TEST(MjpegAviWriter, WritesAPlayableMotionJpegAvi)
{
    TempDir dir;
    const std::vector<unsigned char> frame = jpeg(64, 48);
    {
        // The inner scope destroys the writer before FFmpeg opens the file.
        MjpegAviWriter writer(dir / "v.avi", 5, 64, 48);
        for (int i = 0; i < 3; ++i)
            writer.write(frame.data(), frame.size());
        writer.finish();
        EXPECT_EQ(writer.frames(), 3);
    }
    // FFmpeg, as players use it.
    cv::VideoCapture video(dir / "v.avi", cv::CAP_FFMPEG);
    ASSERT_TRUE(video.isOpened());
    EXPECT_EQ(video.get(cv::CAP_PROP_FRAME_COUNT), 3);
    EXPECT_EQ(video.get(cv::CAP_PROP_FPS), 5);
    EXPECT_EQ(static_cast<int>(video.get(cv::CAP_PROP_FOURCC)), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    int decoded = 0;
    for (cv::Mat image; video.read(image); ++decoded)
        EXPECT_EQ(image.size(), cv::Size(64, 48));
    EXPECT_EQ(decoded, 3);
}

TEST(MjpegAviWriter, FailuresAreExceptions)
{
    TempDir dir;
    struct Case
    {
        const char* what;
        std::string path;
        int fps, width, height;
    };
    // Each case spoils one argument and keeps the others valid, so the refusal can only come from
    // that one.
    for (const Case& c :
         {Case{"missing directory", dir / "missing/v.avi", 5, 64, 48},
          Case{"no frame rate", dir / "v.avi", 0, 64, 48}, Case{"no size", dir / "v.avi", 5, 0, 48}})
    {
        try
        {
            MjpegAviWriter writer(c.path, c.fps, c.width, c.height);
            ADD_FAILURE() << c.what << ": opened";
        }
        catch (const Poco::ApplicationException& e)
        {
            EXPECT_EQ(e.message(), "Video could not be opened!") << c.what;
        }
    }

    // A full disk shows when the muxer's buffer goes out, at a write or at
    // the end.
    const std::vector<unsigned char> frame = jpeg(640, 480);
    try
    {
        // On Linux /dev/full opens normally and fails each write with ENOSPC, so the constructor
        // may succeed and the error come later. Either write or finish may throw, hence both are
        // inside the try.
        MjpegAviWriter writer("/dev/full", 5, 640, 480);
        for (int i = 0; i < 10; ++i)
            writer.write(frame.data(), frame.size());
        writer.finish();
        ADD_FAILURE() << "wrote to a full disk";
    }
    catch (const Poco::WriteFileException& e)
    {
        EXPECT_EQ(e.message(), "Video could not be written to /dev/full: No space left on device");
    }
}
