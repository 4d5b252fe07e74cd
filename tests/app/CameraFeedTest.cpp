#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <fstream>
#include <regex>

using TestSupport::ChildProcess;
using TestSupport::TempDir;

namespace
{
std::vector<unsigned char> jpegOf(const cv::Mat& image)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes);
    return bytes;
}

std::vector<std::string> pictures(const std::string& dir)
{
    if (!Poco::File(dir).exists())
        return {};
    return TestSupport::filesMatching(dir, R"(IMG_\d{8}T\d{6}Z\.jpg)");
}
} // namespace

TEST(CameraFeed, ANetworkCameraThatGoesAwayIsLostAndBackWhileATimelapseRuns)
{
    TempDir dir;
    const std::vector<std::vector<unsigned char>> frames = {jpegOf(TestSupport::testImage(160, 120, 1)),
                                                            jpegOf(TestSupport::testImage(160, 120, 2))};
    auto camera = std::make_unique<TestSupport::MjpegServer>(frames);
    const unsigned short port = camera->port();
    const std::string url = camera->url();
    std::ofstream(dir / "lumivex.properties") << "camera.timeout = 2000\n";

    ChildProcess child(
        {TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "-t", "0,300,3600000,5"}, dir.path(),
        {{"LUMIVEX_CAMERA", url}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return pictures(dir / ".pictures").size() >= 2; })) << child.err();

    camera.reset();
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return child.err().find("Camera lost: " + url) != std::string::npos; }))
        << child.err();
    const std::size_t whileLost = pictures(dir / ".pictures").size();

    camera = std::make_unique<TestSupport::MjpegServer>(frames, port);
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return child.err().find("Camera back: " + url) != std::string::npos; }))
        << child.err();
    ASSERT_TRUE(TestSupport::waitFor([&] { return pictures(dir / ".pictures").size() >= whileLost + 2; }))
        << child.err();

    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Logged once each way by the feed and by the timelapse, however many
    // shots failed meanwhile, each line with its time.
    const auto count = [&](const std::string& pattern)
    {
        const std::regex expression(pattern);
        return std::distance(std::sregex_iterator(result.err.begin(), result.err.end(), expression),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count("Camera lost: " + url), 1) << result.err;
    EXPECT_EQ(count(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC Camera lost: Timelapse 1 misses its pictures)"),
              1)
        << result.err;
    EXPECT_EQ(count(R"(UTC Timelapse 1: [1-9]\d* pictures? missed while the camera was lost\n)"), 1)
        << result.err;
    EXPECT_EQ(count("Camera could not be opened"), 0) << "no line per failed picture: " << result.err;
    const cv::Mat last = cv::imread(dir / ".pictures" + "/" + pictures(dir / ".pictures").back());
    EXPECT_EQ(last.size(), cv::Size(160, 120));
}

TEST(CameraFeed, EndingWhileTheCameraIsLostIsClean)
{
    TempDir dir;
    ChildProcess child({TestSupport::lumivexBinary(), "-t", "0,300,3600000,5"}, dir.path(),
                       {{"LUMIVEX_CAMERA", dir / "missing/%03d.png"}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return child.err().find("Camera lost: ") != std::string::npos; }))
        << child.err();
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return child.err().find("Camera could not be opened!\n") != std::string::npos; }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Camera back"), std::string::npos);
}
