#include "camera/Camera.h"

#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

using TestSupport::TempDir;

TEST(Camera, OpensEachKindOfSource)
{
    TempDir dir;
    const std::string sequence =
        TestSupport::writeImageSequence(dir.path(), {cv::Mat(90, 160, CV_8UC3, cv::Scalar(1, 2, 3)),
                                                     cv::Mat(90, 160, CV_8UC3, cv::Scalar(4, 5, 6))});
    struct Case
    {
        std::string source;
        cv::Size size;
    };
    const Case cases[] = {
        {"test", {640, 480}},
        {TestSupport::plainPipeline("white", 320, 240), {320, 240}},
        {sequence, {160, 90}},
    };
    for (const Case& c : cases)
    {
        cv::VideoCapture capture = Camera::open(c.source);
        cv::Mat frame;
        capture >> frame;
        ASSERT_FALSE(frame.empty()) << c.source;
        EXPECT_EQ(frame.size(), c.size) << c.source;
        EXPECT_EQ(frame.type(), CV_8UC3) << c.source;
    }
}

TEST(Camera, SourcesThatDoNotOpenThrowTheCameraError)
{
    TempDir dir;
    const std::string sources[] = {
        dir / "missing.avi",
        dir / "frames/%03d.png",
        "/dev/video99",
        "99",
        "videotestsrc ! nosuchelement ! appsink",
    };
    for (const std::string& source : sources)
    {
        try
        {
            Camera::open(source);
            ADD_FAILURE() << source << " opened";
        }
        catch (const Poco::ApplicationException& e)
        {
            EXPECT_EQ(e.message(), "Camera could not be opened!") << source;
        }
    }
}
