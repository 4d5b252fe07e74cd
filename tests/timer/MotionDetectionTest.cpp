/*
 * Checks that the detector reports motion on a grey difference above 150 between consecutive
 * frames, and that it then keeps a dated picture. A numbered image sequence or the built-in test
 * pattern stands in for a camera, so the frames come in a known order. The first check has nothing
 * to compare with; later ones compare and may replace motionPicture(). That picture is read
 * through a second capture, which opens the source again at its first frame: the expected
 * brightness and the choice of file to corrupt both depend on this.
 */
#include "timer/MotionDetection.h"

#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <fstream>
#include <vector>

using TestSupport::TempDir;

namespace
{
// Opens the comparison itself to the tests.
class Detector : public Timer::MotionDetection
{
public:
    using MotionDetection::_motionDetected;
    using MotionDetection::MotionDetection;
};

const cv::Size size(64, 48);

// Equal channels, so the grey difference is exactly the channel difference.
cv::Mat grey(int value)
{
    return cv::Mat(size, CV_8UC3, cv::Scalar::all(value));
}

cv::Mat withPixel(const cv::Mat& frame, cv::Point at, int value)
{
    // Cloned because a copied cv::Mat shares its pixels with the original: writing into a plain
    // copy would change the caller's frame too.
    cv::Mat changed = frame.clone();
    changed.at<cv::Vec3b>(at) = cv::Vec3b(value, value, value);
    return changed;
}

void corrupt(const std::string& file)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the next read finds the new content.
    std::ofstream(file, std::ios::trunc) << "not a picture";
}

// The kept picture is the source's frame with the date band over its bottom.
void expectDatedPicture(const cv::Mat& picture, cv::Size size, double brightness)
{
    // A failed ASSERT leaves this helper but not the calling test. It guards the rectangles below,
    // which must lie inside the picture: for 48 rows they cover rows 0 to 11 and 39 to 47.
    ASSERT_EQ(picture.size(), size);
    EXPECT_NEAR(TestSupport::meanBrightness(picture, cv::Rect(0, 0, size.width, size.height - 36)),
                brightness, 1);
    EXPECT_EQ(TestSupport::meanBrightness(picture, cv::Rect(0, size.height - 9, size.width, 9)), 0)
        << "no band below the text";
}
} // namespace

TEST(MotionDetection, OnlyAGreyDifferenceAbove150IsMotion)
{
    cv::Mat texture(size, CV_8UC3);
    cv::randu(texture, 0, 256);
    cv::Mat greenOnly = grey(0);
    greenOnly.setTo(cv::Scalar(0, 255, 0));
    struct Case
    {
        const char* name;
        cv::Mat first, second;
        bool motion;
    };
    // The cases sit on both sides of the limit: 250 - 100 = 150 is still, 251 - 100 = 151 is
    // motion, in either direction. Green weighs 0.587 in the grey value, so 255 becomes 149.7,
    // rounded to 150.
    const Case cases[] = {
        {"identical", texture, texture.clone(), false},
        {"150 brighter everywhere", grey(100), grey(250), false},
        {"150 darker everywhere", grey(250), grey(100), false},
        {"green alone from 0 to 255 (grey 150)", grey(0), greenOnly, false},
        {"one pixel 151 brighter", grey(100), withPixel(grey(100), {10, 20}, 251), true},
        {"one pixel 151 darker, in the last corner", grey(251), withPixel(grey(251), {63, 47}, 100), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Timer::MotionDetection detector(TestSupport::writeImageSequence(dir.path(), {c.first, c.second}));
        detector.check();
        EXPECT_TRUE(detector.motionPicture().empty()) << "the first check has nothing to compare with";
        detector.check();
        if (c.motion)
            // The picture's own capture of the sequence starts at its first frame.
            expectDatedPicture(detector.motionPicture(), size, cv::mean(c.first)[0]);
        else
            EXPECT_TRUE(detector.motionPicture().empty());
    }
}

// Each comparison must see the frame before it, not the one it has just read
// nor the first one.
TEST(MotionDetection, ComparesEachFrameWithTheOneBeforeIt)
{
    TempDir dir;
    const cv::Mat a = grey(50);
    const cv::Mat b = grey(250);
    // From a to b is a step of 200. Comparing with the first frame would make the third answer
    // true, and comparing a frame with itself would make them all false.
    Detector detector(TestSupport::writeImageSequence(dir.path(), {a, b, b, a, a, b}));
    std::vector<bool> seen;
    for (int i = 0; i < 6; ++i)
        seen.push_back(detector._motionDetected());
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST(MotionDetection, SeesTheMovingTestPatternAndKeepsItsPicture)
{
    Timer::MotionDetection detector("test");
    detector.check();
    EXPECT_TRUE(detector.motionPicture().empty());
    detector.check();
    const cv::Mat picture = detector.motionPicture();
    ASSERT_EQ(picture.size(), cv::Size(640, 480));
    EXPECT_EQ(TestSupport::meanBrightness(picture, cv::Rect(0, 471, 640, 9)), 0) << "date band";
}

TEST(MotionDetection, AnEmptyReadIsAnErrorAndTheNextCallStartsOver)
{
    TempDir dir;
    const std::string source =
        TestSupport::writeImageSequence(dir.path(), {grey(0), grey(0), grey(255), grey(0)});
    // Numbering starts at 000, so this is the second frame. The third is 255 against a first of 0:
    // had the first been kept across the failed read, that call would return true.
    corrupt(dir / "001.png");
    Detector detector(source);
    EXPECT_FALSE(detector._motionDetected());
    EXPECT_THROW(detector._motionDetected(), cv::Exception);
    EXPECT_FALSE(detector._motionDetected()) << "compared with the frame before the empty read";
    EXPECT_TRUE(detector._motionDetected());
}

TEST(MotionDetection, AFailedPictureIsReportedAndTheLastOneKept)
{
    TempDir dir;
    const std::string source = TestSupport::writeImageSequence(dir.path(), {grey(50), grey(250), grey(50)});
    Timer::MotionDetection detector(source);
    detector.check();
    detector.check();
    const cv::Mat kept = detector.motionPicture();
    ASSERT_FALSE(kept.empty());

    // The picture's capture reads the sequence's first frame, the detector's
    // the third.
    corrupt(dir / "000.png");
    testing::internal::CaptureStderr();
    detector.check();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Frame is empty!\n"), std::string::npos) << err;
    // The same address means the same buffer. As kept still refers to it, a new picture could not
    // have been given that address by chance.
    EXPECT_EQ(detector.motionPicture().data, kept.data);
}

TEST(MotionDetection, WithoutACameraConstructionThrows)
{
    TempDir dir;
    std::vector<std::string> sources = {dir / "missing/%03d.png", "/dev/video99"};
    for (const std::string& source : sources)
    {
        try
        {
            Timer::MotionDetection detector(source);
            ADD_FAILURE() << source << " opened";
        }
        catch (const Poco::ApplicationException& e)
        {
            EXPECT_EQ(e.message(), "Camera could not be opened!") << source;
        }
    }
    // The default constructor can be expected to fail only where this device is absent. The loop
    // above has already run when the test is skipped here.
    if (Poco::File("/dev/video0").exists())
        GTEST_SKIP() << "this machine has a camera";
    EXPECT_THROW(Timer::MotionDetection(), Poco::ApplicationException);
}
