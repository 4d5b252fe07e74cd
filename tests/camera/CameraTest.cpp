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

// A camera's password never shows; everything else of the source does.
TEST(Camera, ShownSourcesKeepTheirPasswordToThemselves)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@10.0.0.2/video.mjpg", "http://user:***@10.0.0.2/video.mjpg"},
        {"rtsp://admin:p:w@cam.local:554/stream?x=1", "rtsp://admin:***@cam.local:554/stream?x=1"},
        {"http://user:p@ss@cam/", "http://user:***@cam/"},
        {"http://user@cam/video", "http://user@cam/video"},
        {"http://cam:8080/a@b:c", "http://cam:8080/a@b:c"},
        {"http://cam:8080", "http://cam:8080"},
        {"/dev/video0", "/dev/video0"},
        {"frames/%03d.png", "frames/%03d.png"},
        {"videotestsrc ! videoconvert ! appsink", "videotestsrc ! videoconvert ! appsink"},
    };
    for (const auto& [source, shown] : cases)
        EXPECT_EQ(Camera::shown(source), shown) << source;
}

TEST(Camera, ThePixelBudgetCoversTheCamerasModeWithRoom)
{
    struct Case
    {
        int width, height;
        unsigned long long maxPixels, budget;
    };
    for (const Case& c :
         {Case{0, 0, 0, 12000000}, Case{1920, 1080, 0, 12000000}, Case{4000, 3000, 0, 15000000},
          Case{4000, 0, 0, 12000000}, Case{4000, 3000, 640 * 480, 640 * 480}})
    {
        Camera::Settings settings;
        settings.width = c.width;
        settings.height = c.height;
        settings.maxPixels = c.maxPixels;
        EXPECT_EQ(settings.pixelBudget(), c.budget) << c.width << "x" << c.height << " " << c.maxPixels;
    }
}
