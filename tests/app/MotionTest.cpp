#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>

using TestSupport::ChildProcess;
using TestSupport::TempDir;

namespace
{
cv::Mat scene()
{
    return TestSupport::stillScene(1);
}

cv::Mat shot(const cv::Mat& base, cv::RNG& rng, int x = -1, int light = 0)
{
    return TestSupport::noisyShot(base, rng, 2, x, light);
}

std::vector<unsigned char> jpegOf(const cv::Mat& image)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes);
    return bytes;
}

std::vector<std::string> clips(const std::string& dir)
{
    if (!Poco::File(dir).exists())
        return {};
    return TestSupport::filesMatching(dir, R"(\d{8}T\d{6} - \d{8}T\d{6}\.avi)");
}

std::vector<std::string> pictures(const std::string& dir)
{
    if (!Poco::File(dir).exists())
        return {};
    return TestSupport::filesMatching(dir, R"(IMG_\d{8}T\d{6}Z\.jpg)");
}

int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

void expectClip(const std::string& path, int atLeast)
{
    const TestSupport::VideoInfo video = TestSupport::readVideo(path);
    EXPECT_GE(video.frames, atLeast) << path;
    EXPECT_EQ(video.size, cv::Size(320, 240)) << path;
    EXPECT_DOUBLE_EQ(video.fps, 5) << path;
    EXPECT_EQ(video.fourcc, "MJPG") << path;
}
} // namespace

// An image sequence played at 25 frames a second, over and over: still, the
// whole scene 40 levels brighter, still again, then an object crossing. Only
// the object is an event.
TEST(Motion, OnlyAnObjectCrossingIsAnEventOfAnUnattendedWatch)
{
    TempDir dir;
    Poco::File(dir / "frames").createDirectory();
    const cv::Mat base = scene();
    cv::RNG rng(3);
    int n = 0;
    auto add = [&](const cv::Mat& frame)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%03d.jpg", n++);
        cv::imwrite(dir / "frames" + name, frame);
    };
    for (int i = 0; i < 40; ++i)
        add(shot(base, rng));
    for (int i = 0; i < 40; ++i)
        add(shot(base, rng, -1, 40));
    for (int i = 0; i < 40; ++i)
        add(shot(base, rng));
    for (int x = 20; x < 270; x += 10) // 1 s
        add(shot(base, rng, x));
    for (int i = 0; i < 60; ++i)
        add(shot(base, rng));

    std::ofstream(dir / "lumivex.properties") << "motion.path = events\nmotion.gap = 1\nmotion.pre = 0.4\n"
                                                 "motion.post = 0.4\n";
    ChildProcess child({TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "--motion"},
                       dir.path(), {{"LUMIVEX_CAMERA", dir / "frames/%03d.jpg"}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return count(child.err(), "Motion event ended") >= 1; }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "") << "no shell without a terminal";
    EXPECT_NE(result.err.find("Motion watch started, events into events/"), std::string::npos) << result.err;

    ASSERT_EQ(clips(dir / "events").size(), 1u) << result.err;
    ASSERT_EQ(pictures(dir / "events").size(), 1u) << result.err;
    expectClip(dir / "events/" + clips(dir / "events")[0], 5);
    const cv::Mat picture = cv::imread(dir / "events/" + pictures(dir / "events")[0]);
    EXPECT_EQ(picture.size(), cv::Size(320, 240));
    EXPECT_TRUE(TestSupport::filesMatching(dir / "events", R"(\..*)").empty());
    EXPECT_EQ(count(result.err, "Motion event started"), 1) << result.err;
}

// Both take their frames from one camera; the end of the program completes
// the clip of the event that runs.
TEST(Motion, BesideATimelapseAndCompletedAtTheEnd)
{
    TempDir dir;
    std::ofstream(dir / "lumivex.properties") << "motion.enable = true\ntimelapse.path = out\n";
    Poco::File(dir / "out").createDirectory();
    ChildProcess child(
        {TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "-t", "0,300,1000,5"}, dir.path(),
        {{"LUMIVEX_CAMERA", "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,"
                            "height=240,framerate=10/1 ! videoconvert ! video/x-raw,format=BGR ! "
                            "appsink"}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            return child.err().find("Motion event started") != std::string::npos &&
                   TestSupport::videosIn(dir / "out").size() >= 2;
        }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("the watch stopped"), std::string::npos) << result.err;
    ASSERT_EQ(clips(dir / "motion").size(), 1u) << result.err;
    expectClip(dir / "motion/" + clips(dir / "motion")[0], 2);
    EXPECT_EQ(pictures(dir / "motion").size(), 1u);
    EXPECT_TRUE(TestSupport::filesMatching(dir / "motion", R"(\..*)").empty());
    TestSupport::expectVideosCoverPictures(dir / "out", dir / "out/.pictures", 5.0);
}

TEST(Motion, ACameraLostDuringAnEventEndsItWithItsClipAndTheWatchGoesOn)
{
    TempDir dir;
    const cv::Mat base = scene();
    cv::RNG rng(4);
    std::vector<std::vector<unsigned char>> frames;
    for (int x = 20; x < 280; x += 26)
        frames.push_back(jpegOf(shot(base, rng, x)));
    auto camera = std::make_unique<TestSupport::MjpegServer>(frames);
    const unsigned short port = camera->port();
    std::ofstream(dir / "lumivex.properties") << "camera.timeout = 2000\n";

    ChildProcess child({TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "-m"}, dir.path(),
                       {{"LUMIVEX_CAMERA", camera->url()}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return count(child.err(), "Motion event started") == 1; }))
        << child.err();
    camera.reset();
    ASSERT_TRUE(TestSupport::waitFor([&] { return count(child.err(), "Motion event ended") == 1; }))
        << child.err();
    EXPECT_NE(child.err().find("camera lost: "), std::string::npos) << child.err();
    ASSERT_EQ(clips(dir / "motion").size(), 1u);
    expectClip(dir / "motion/" + clips(dir / "motion")[0], 2);

    camera = std::make_unique<TestSupport::MjpegServer>(frames, port);
    ASSERT_TRUE(TestSupport::waitFor([&] { return count(child.err(), "Motion event started") == 2; }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(clips(dir / "motion").size(), 2u) << result.err;
}

TEST(Motion, ShellCommands)
{
    TempDir dir;
    const auto result = TestSupport::runLumivex(
        {}, "motion\nmotion start\nmotion start\nstatus\nmotion stop\nmotion stop\nmotion now\nhelp\n",
        dir.path(), {{"LUMIVEX_CAMERA", TestSupport::plainPipeline("white", 160, 120)}});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string expected[] = {
        "lumivex>Motion watch: off, 0 events; last event: none; free space: ",
        "lumivex>Motion watch started\n",
        "lumivex>The motion watch is already on.\n",
        "Motion watch: on, 0 events; last event: none; free space: ",
        "lumivex>Motion watch stopped\n",
        "lumivex>The motion watch is off.\n",
        "lumivex>Usage: 'motion [start|stop]'\n",
        "  motion [start|stop]",
    };
    std::size_t at = 0;
    for (const std::string& line : expected)
    {
        const std::size_t found = result.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' in order in\n" << result.out;
        at = found + line.size();
    }
    EXPECT_NE(result.err.find("Motion watch started, events into motion/"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Motion watch stopped, events: 0"), std::string::npos) << result.err;
}

TEST(Motion, TheWatchWaitsForALostCameraInStatus)
{
    TempDir dir;
    ChildProcess child({TestSupport::lumivexBinary()}, dir.path(),
                       {{"LUMIVEX_CAMERA", dir / "missing/%03d.png"}});
    child.write("motion start\n");
    ASSERT_TRUE(child.waitForOutput("Motion watch started", std::chrono::seconds(30))) << child.err();
    EXPECT_TRUE(TestSupport::waitFor(
        [&]
        {
            child.write("motion\n");
            return child.waitForOutput("Motion watch: on, waiting for the camera, 0 events",
                                       std::chrono::milliseconds(500));
        }))
        << child.out();
    child.write("quit\n");
    EXPECT_EQ(child.wait().status, 0);
}
