/*
 * Runs the program as a child process with its motion watch on, feeds it scenes whose movement is
 * known, and checks the events it logs against the clips and pictures it saves. The scenes are
 * drawn frames, played from a folder or served over HTTP, or GStreamer test patterns. The tests
 * wait for log lines before they take the camera away or send SIGTERM, and most count files only
 * after the child has ended, when its log is complete. SmallTmpfs gives the loop recording test a
 * disk small enough to fill.
 */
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/mount.h>

using TestSupport::ChildProcess;
using TestSupport::TempDir;

namespace
{
// The drawn tests share this background, and expectClip relies on its size of 320x240.
cv::Mat scene()
{
    return TestSupport::stillScene(1);
}

// An x of -1 leaves the object out; light brightens the whole scene. The generator is passed by
// reference so that it moves on and the noise differs from frame to frame, as a still scene must
// not count as motion merely for its noise.
cv::Mat shot(const cv::Mat& base, cv::RNG& rng, int x = -1, int light = 0)
{
    return TestSupport::noisyShot(base, rng, 2, x, light);
}

int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Clips have 5 frames a second whatever the source plays at, 25 for the picture sequences and 10
// for the test pattern. Only a minimum of frames is asked for, since the exact number depends on
// timing.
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
        // Three digits with leading zeros match the %03d in the camera's address, which finds the
        // frames by consecutive numbers.
        std::snprintf(name, sizeof name, "/%03d.jpg", n++);
        cv::imwrite(dir / "frames" + name, frame);
    };
    for (int i = 0; i < 40; ++i)
        add(shot(base, rng));
    // The jump in brightness comes and goes at once, without an object. If the watch took either
    // step for motion, there would be more than one event below.
    for (int i = 0; i < 40; ++i)
        add(shot(base, rng, -1, 40));
    for (int i = 0; i < 40; ++i)
        add(shot(base, rng));
    // From 20 to 260 in steps of 10 makes 25 frames, the one second of movement.
    for (int x = 20; x < 270; x += 10) // 1 s
        add(shot(base, rng, x));
    // With the 120 frames before the next crossing, the scene is free of the object for 180
    // frames, or 7.2 s. That is well beyond the gap of 1, so the event ends and the child can be
    // stopped before a second one starts.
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

    ASSERT_EQ(TestSupport::clipsIn(dir / "events").size(), 1u) << result.err;
    ASSERT_EQ(TestSupport::picturesIn(dir / "events").size(), 1u) << result.err;
    expectClip(dir / "events/" + TestSupport::clipsIn(dir / "events")[0], 5);
    const cv::Mat picture = cv::imread(dir / "events/" + TestSupport::picturesIn(dir / "events")[0]);
    EXPECT_EQ(picture.size(), cv::Size(320, 240));
    // Names with a leading dot must be gone at the end, so nothing but the finished clip and
    // picture stays in the folder.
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
    // The last three numbers ask for a picture every 300 ms, a video every 1000 ms and 5 frames a
    // second, so two videos are soon there while the watch runs. The ball pattern keeps moving, so
    // the event is still open when SIGTERM comes.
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
    // The log must name the stop as the reason the event ended, not a scene that came to rest.
    EXPECT_NE(result.err.find("the watch stopped"), std::string::npos) << result.err;
    ASSERT_EQ(TestSupport::clipsIn(dir / "motion").size(), 1u) << result.err;
    expectClip(dir / "motion/" + TestSupport::clipsIn(dir / "motion")[0], 2);
    EXPECT_EQ(TestSupport::picturesIn(dir / "motion").size(), 1u);
    EXPECT_TRUE(TestSupport::filesMatching(dir / "motion", R"(\..*)").empty());
    TestSupport::expectVideosCoverPictures(dir / "out", dir / "out/.pictures", 5.0);
}

TEST(Motion, ACameraLostDuringAnEventEndsItWithItsClipAndTheWatchGoesOn)
{
    TempDir dir;
    const cv::Mat base = scene();
    cv::RNG rng(4);
    std::vector<std::vector<unsigned char>> frames;
    // Ten frames with x from 20 to 254, all with the object in view. No still frame ever lets the
    // event end, so its end below can only come from the lost camera.
    for (int x = 20; x < 280; x += 26)
        frames.push_back(TestSupport::jpegOf(shot(base, rng, x)));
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
    ASSERT_EQ(TestSupport::clipsIn(dir / "motion").size(), 1u);
    expectClip(dir / "motion/" + TestSupport::clipsIn(dir / "motion")[0], 2);

    // The child knows only the old address, so the server has to return on the same port.
    camera = std::make_unique<TestSupport::MjpegServer>(frames, port);
    ASSERT_TRUE(TestSupport::waitFor([&] { return count(child.err(), "Motion event started") == 2; }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // The first clip was closed by the loss of the camera, the second by the end of the program.
    EXPECT_EQ(TestSupport::clipsIn(dir / "motion").size(), 2u) << result.err;
}

// Starting and stopping twice covers the answers for a watch already on and already off. "now" is
// neither start nor stop and names no camera, so it has to bring up the usage.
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
        // Each search starts where the last match ended, so the answers must come in the order of
        // the commands; a line printed too early is not found.
        const std::size_t found = result.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' in order in\n" << result.out;
        at = found + line.size();
    }
    EXPECT_NE(result.err.find("Motion watch started, events into motion/"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Motion watch stopped, events: 0"), std::string::npos) << result.err;
}

// The start is confirmed although the camera's folder does not exist, and the status then has to
// say that the watch is waiting.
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
            // The state is printed only when asked for, and the watch may need a moment to reach
            // it, so each try sends the command again.
            child.write("motion\n");
            return child.waitForOutput("Motion watch: on, waiting for the camera, 0 events",
                                       std::chrono::milliseconds(500));
        }))
        << child.out();
    child.write("quit\n");
    EXPECT_EQ(child.wait().status, 0);
}

namespace
{
// A filesystem of its own, of a few hundred kilobytes, on a folder; unmounted
// at the end of the test. Needs the right to mount (root here).
class SmallTmpfs
{
public:
    SmallTmpfs(const std::string& dir, std::uint64_t bytes) : _dir(dir)
    {
        Poco::File(dir).createDirectories();
        const std::string options = "size=" + std::to_string(bytes);
        // A failed mount is only remembered: the test then skips itself, and the destructor has
        // nothing to unmount.
        _mounted = ::mount("lumivex-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallTmpfs()
    {
        // A lazy unmount succeeds even while a file on it is still open, so a test that fails
        // early leaves no mount behind.
        if (_mounted)
            ::umount2(_dir.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return _mounted; }

private:
    const std::string _dir;
    bool _mounted = false;
};
} // namespace

// Loop recording on a real filesystem that the watch fills several times
// over: every new event keeps its picture and clip, the oldest go, one log
// line each, and no write is refused or cut short.
TEST(Motion, LoopRecordingOnAFullFilesystemKeepsEveryNewEventWhole)
{
    TempDir dir;
    // Declared after the temporary folder, so it is unmounted before that folder is removed. The
    // frames go beside it, not on it, and take none of its space.
    SmallTmpfs disk(dir / "events", 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "no right to mount a tmpfs here";
    Poco::File(dir / "frames").createDirectory();
    const cv::Mat base = scene();
    cv::RNG rng(7);
    int n = 0;
    auto add = [&](const cv::Mat& frame)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%03d.jpg", n++);
        cv::imwrite(dir / "frames" + name, frame);
    };
    // An object crossing every 1.6 s, each crossing an event.
    for (int i = 0; i < 15; ++i)
        add(shot(base, rng));
    // Ten frames, x from 20 to 245, between two runs of 15 still ones: 40 frames or 1.6 s a round.
    // The 30 still frames between crossings last 1.2 s, longer than the gap of 0.3, so crossings
    // do not merge.
    for (int x = 20; x < 270; x += 25)
        add(shot(base, rng, x));
    for (int i = 0; i < 15; ++i)
        add(shot(base, rng));

    std::ofstream(dir / "lumivex.properties")
        << "motion.path = events\nmotion.gap = 0.3\nmotion.pre = 0.2\nmotion.post = 0.2\n"
           "storage.min-free = 256KB\n";
    ChildProcess child({TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "--motion"},
                       dir.path(), {{"LUMIVEX_CAMERA", dir / "frames/%03d.jpg"}});
    child.closeInput();
    // About four events fill it: twelve fill it three times over.
    constexpr int events = 12;
    ASSERT_TRUE(TestSupport::waitFor([&] { return count(child.err(), "Motion event ended") >= events; },
                                     std::chrono::seconds(300)))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;

    // Counted in the final log, since further events may have ended after the wait above.
    const int ended = count(result.err, "Motion event ended");
    const int removed = count(result.err, "Loop recording removed motion event ");
    const std::vector<std::string> left = TestSupport::clipsIn(dir / "events");
    // Of twelve events about four fit, so some eight must go; asking for six leaves room for clips
    // of differing size.
    EXPECT_GE(removed, events / 2) << result.err;
    // No event may vanish unlogged: those left and those removed make up all that ended, for
    // example 4 + 8 = 12.
    EXPECT_EQ(static_cast<int>(left.size()) + removed, ended) << result.err;
    EXPECT_EQ(TestSupport::picturesIn(dir / "events").size(), left.size());
    for (const std::string& clip : left)
        expectClip(dir / "events/" + clip, 2);
    for (const std::string& picture : TestSupport::picturesIn(dir / "events"))
        EXPECT_EQ(cv::imread(dir / "events/" + picture).size(), cv::Size(320, 240)) << picture;
    // The oldest went: the last event is among those left.
    const std::string lastLine = result.err.substr(result.err.rfind("Motion event ended"));
    std::smatch clip;
    // The log line names the clip by its start and end time, which leads from the last event to
    // its file.
    ASSERT_TRUE(std::regex_search(lastLine, clip, std::regex(R"(\d{8}T\d{6} - \d{8}T\d{6}\.avi)")))
        << lastLine;
    EXPECT_NE(std::find(left.begin(), left.end(), clip.str()), left.end()) << lastLine;
    for (const char* refused :
         {"Not enough free space in ", "Motion clip closed at ", "not saved for lack of space"})
        EXPECT_EQ(count(result.err, refused), 0) << refused << "\n" << result.err;
    EXPECT_NE(result.err.find("freed): to make room for the motion watch"), std::string::npos);
}
