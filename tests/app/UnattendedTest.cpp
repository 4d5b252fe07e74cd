#include "tests/support/Demux.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

using TestSupport::ChildProcess;
using TestSupport::runLumivex;
using TestSupport::TempDir;

namespace
{
// Takes one picture with -P and the given configuration lines; returns the
// bytes of its file.
std::string snapWith(const TempDir& dir, const std::string& camera, const std::string& configuration)
{
    std::ofstream(dir / "snap.properties", std::ios::trunc) << configuration;
    const auto result = runLumivex({"-f", dir / "snap.properties", "--snap-picture=" + (dir / "snap-")}, "",
                                   dir.path(), {{"LUMIVEX_CAMERA", camera}});
    EXPECT_EQ(result.status, 0) << configuration << result.err;
    for (const std::string& name : TestSupport::listDirectory(dir.path()))
    {
        if (name.rfind("snap-IMG_", 0) == 0)
        {
            const std::string jpeg = TestSupport::readFile(dir / name);
            Poco::File(dir / name).remove();
            return jpeg;
        }
    }
    ADD_FAILURE() << "no picture with " << configuration;
    return {};
}

cv::Mat decode(const std::string& jpeg)
{
    return cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}
} // namespace

TEST(Unattended, TimelapsesRunWithoutInputUntilSignalled)
{
    TempDir dir;
    Poco::File(dir / "out").createDirectory();
    std::ofstream(dir / "lumivex.properties") << "timelapse.path = out\n";
    ChildProcess child(
        {TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "--timelapse=0,300,1000,5"},
        dir.path(), {{"LUMIVEX_CAMERA", "test"}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return TestSupport::videosIn(dir / "out").size() >= 2; }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "") << "no shell without a terminal";
    EXPECT_NE(result.err.find("Timelapse started: picture every 300 ms, video every 1000 ms at 5 fps"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Timelapse stopped: out/.pictures/"), std::string::npos) << result.err;

    TestSupport::expectVideosCoverPictures(dir / "out", dir / "out/.pictures", 5.0);
}

TEST(Unattended, BadValuesEndTheRunBeforeTheCameraOpens)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string configuration;
        std::string message;
    };
    const Case cases[] = {
        {{"--timelapse=a,1,2,3"},
         "",
         "Invalid timelapse value for start: 'a' is not a whole number in digits, such as 1000"},
        {{"-t", "1,2,3"}, "", "A timelapse schedule is four numbers"},
        {{"-t", "0 1000 0 5"}, "", "Invalid timelapse value for intervalCreate: '0' must be greater than 0"},
        {{}, "timelapse.schedule = 0 1000 1000 -5", "Invalid timelapse value for FPS: '-5'"},
        {{},
         "camera.width = wide",
         "Invalid setting camera.width: 'wide' is not a whole number in digits, such as 1000"},
        {{}, "camera.height = 0", "Invalid setting camera.height: '0' must be between 1 and 16384"},
        {{}, "camera.warmup = -1", "Invalid setting camera.warmup: '-1' must be between 0 and 1000"},
        {{"-P"},
         "camera.max-pixels = 268435457",
         "Invalid setting camera.max-pixels: '268435457' must be between 1 and 268435456"},
        {{},
         "camera.max-pixels = 0",
         "Invalid setting camera.max-pixels: '0' must be between 1 and 268435456"},
        {{},
         "camera.follow-redirects = maybe",
         "Invalid setting camera.follow-redirects: 'maybe' is not true or false"},
        {{}, "picture.quality = 101", "Invalid setting picture.quality: '101' must be between 1 and 100"},
        {{"-P"}, "picture.quality = 0", "Invalid setting picture.quality: '0' must be between 1 and 100"},
        {{}, "timelapse.videos = some", "Invalid setting timelapse.videos: 'some' must be all or latest"},
        {{}, "storage.min-free = lots", "Invalid setting storage.min-free: 'lots' is neither a share"},
        {{}, "storage.min-free = 101%", "Invalid setting storage.min-free: '101%'"},
        {{},
         "motion.keep-size = 0%",
         "Invalid setting motion.keep-size: '0%' is neither a share of the filesystem such as 80% nor a "
         "size"},
        {{"-m"},
         "timelapse.keep-days = 0",
         "Invalid setting timelapse.keep-days: '0' must be above 0 and at most 36500"},
        {{}, "motion.loop = often", "Invalid setting motion.loop: 'often' is not true or false"},
        {{"-m"}, "motion.fps = 0", "Invalid setting motion.fps: '0' must be between 1 and 30"},
        {{}, "motion.min-area = 0", "Invalid setting motion.min-area: '0' must be above 0 and at most 100"},
        {{}, "motion.enable = sometimes", "Invalid setting motion.enable: 'sometimes' is not true or false"},
        {{}, "motion.treshold = 20", "Unknown setting motion.treshold; did you mean motion.threshold?"},
        {{}, "timelapse.vidoes = latest", "Unknown setting timelapse.vidoes; did you mean timelapse.videos?"},
        {{"-P"}, "http.passwrd = secret", "Unknown setting http.passwrd; did you mean http.password?"},
        {{}, "camera.source.backup = 1", "Unknown setting camera.source.backup\n"},
        {{}, "mqtt.broker = 127.0.0.1", "Unknown setting mqtt.broker\n"},
        {{}, "http.public-url = http://", "Invalid setting http.public-url: 'http://' must be an absolute"},
        {{},
         "mqtt.host = 127.0.0.1\nmqtt.tls = true\nmqtt.ca-file = /nonexistent/ca.pem",
         "Invalid setting mqtt.ca-file: '/nonexistent/ca.pem' names no file that can be read"},
        {{"-t", "3600000 60000 3600000 5", "-t", "3600000 60000 3600000 5"},
         "timelapse.max-running = 1",
         "No more timelapses: 1 run already, as many as timelapse.max-running allows; stop one first"},
        {{},
         "upload.bandwidth = fast",
         "Invalid setting upload.bandwidth: 'fast' is not a rate for rclone's --bwlimit"},
        {{},
         "upload.remote = nas:cam\nupload.then = move",
         "Invalid setting upload.then: 'move' must be keep or delete"},
        {{}, "render.encoder = x265", "Invalid setting render.encoder: 'x265' is not auto, libx264"},
        {{}, "render.quality = 52", "Invalid setting render.quality: '52' must be between 0 and 51"},
        {{}, "timelapse.daily-render = daily", "Invalid setting timelapse.daily-render: 'daily' is not true"},
        {{"--motion"},
         "motion.on-event = /nonexistent/notify --now",
         "Invalid setting motion.on-event: '/nonexistent/notify --now' names no program that can be run"},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        std::ofstream(dir / "bad.properties") << c.configuration << "\n";
        std::vector<std::string> args{"-f", dir / "bad.properties"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A camera that cannot be opened would say so if anything tried.
        const auto result =
            runLumivex(args, "picture\n", dir.path(), {{"LUMIVEX_CAMERA", dir / "missing.avi"}});
        EXPECT_EQ(result.status, 78) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Camera could not be opened!"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"bad.properties"})
            << c.message;
    }
}

TEST(Unattended, CameraSettingsReachTheShot)
{
    TempDir dir;
    Poco::File(dir / "frames").createDirectory();
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 6; ++i)
        frames.emplace_back(120, 160, CV_8UC3, cv::Scalar::all(40 * i));
    const std::string numbered = TestSupport::writeImageSequence(dir / "frames", frames);

    // The warm-up frames are dropped: the picture is the frame after them.
    for (const int warmup : {0, 3})
    {
        const cv::Mat picture =
            decode(snapWith(dir, numbered, "camera.warmup = " + std::to_string(warmup) + "\n"));
        ASSERT_FALSE(picture.empty());
        EXPECT_NEAR(TestSupport::meanBrightness(picture, cv::Rect(0, 0, 160, 80)), 40 * warmup, 3) << warmup;
    }

    // A lower JPEG quality gives a smaller file of the same textured frame.
    const std::string textured =
        TestSupport::writeImageSequence(dir.path(), {TestSupport::testImage(320, 240, 7)});
    const std::size_t low = snapWith(dir, textured, "picture.quality = 10\n").size();
    const std::size_t high = snapWith(dir, textured, "picture.quality = 95\n").size();
    EXPECT_LT(low * 2, high) << low << " vs " << high;

    // The requested frame size reaches the capture.
    const cv::Mat sized = decode(snapWith(dir, "test", "camera.width = 320\ncamera.height = 240\n"));
    EXPECT_EQ(sized.size(), cv::Size(320, 240));
}

namespace
{
// A timelapse of latest videos in dir: a picture a second, the video grown
// every 2.5 s.
ChildProcess latestTimelapse(const TempDir& dir)
{
    std::ofstream(dir / "lumivex.properties") << "timelapse.videos = latest\nstorage.min-free = 1MB\n";
    return ChildProcess(
        {TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "--timelapse=0,1000,2500,5"},
        dir.path(), {{"LUMIVEX_CAMERA", "test"}});
}
} // namespace

TEST(Unattended, LatestVideosGrowOneVideo)
{
    TempDir dir;
    ChildProcess child = latestTimelapse(dir);
    child.closeInput();
    // Grown at least twice: a video of five pictures or more.
    const auto frames = [&]
    {
        const std::vector<std::string> videos = TestSupport::videosIn(dir.path());
        return videos.empty() ? 0 : TestSupport::demux(dir / videos.back()).packets.size();
    };
    ASSERT_TRUE(TestSupport::waitFor([&] { return frames() >= 5; }, std::chrono::seconds(120)))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;

    const std::vector<std::string> videos = TestSupport::videosIn(dir.path());
    ASSERT_EQ(videos.size(), 1u) << result.err;
    const std::string last = videos[0].substr(18, 15);
    std::vector<std::string> pictures;
    for (const std::string& name : TestSupport::listDirectory(dir / ".pictures"))
    {
        if (name.rfind("IMG_", 0) == 0 && name.substr(4, 15) <= last)
            pictures.push_back(dir / (".pictures/" + name));
    }
    EXPECT_EQ(videos[0].substr(0, 15), pictures.at(0).substr(pictures[0].size() - 20, 15));
    TestSupport::expectVideoHolds(dir / videos[0], pictures, 5);
}

TEST(Unattended, PicturesCloserThanASecondAreWarnedAbout)
{
    TempDir dir;
    const auto result = runLumivex({}, "timelapse 60000 500 60000 5\ntimelapse 60000 1000 60000 5\nquit\n",
                                   dir.path(), {{"LUMIVEX_CAMERA", "test"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(
        result.err.find("Warning: a picture every 500 ms: pictures are named to the second, so the first "
                        "picture of each second is kept and the others are skipped\n"),
        std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("Warning: a picture every 1000 ms"), std::string::npos) << result.err;
}

// A picture of a running `latest` timelapse deleted, then put back late: the
// video keeps its file and its frames, and only grows.
TEST(Unattended, DeletedAndLatePicturesOnlyAppendToTheLatestVideo)
{
    TempDir dir;
    ChildProcess child = latestTimelapse(dir);
    child.closeInput();
    struct Video
    {
        std::string path;
        ino_t inode = 0;
        std::vector<std::vector<unsigned char>> frames;
    };
    const auto video = [&]
    {
        Video v;
        const std::vector<std::string> videos = TestSupport::videosIn(dir.path());
        struct stat status;
        if (videos.size() != 1 || ::stat((dir / videos[0]).c_str(), &status) != 0)
            return v;
        v.path = dir / videos[0];
        v.inode = status.st_ino;
        v.frames = TestSupport::demux(v.path).packets;
        return v;
    };
    const auto said = [&]
    {
        const std::string err = child.err();
        std::size_t count = 0;
        for (std::size_t at = err.find(" is only appended to: "); at != std::string::npos;
             at = err.find(" is only appended to: ", at + 1))
            ++count;
        return count;
    };
    // Grown on from before, each old frame as it was.
    const auto grownFrom = [&](const Video& before)
    {
        Video after;
        EXPECT_TRUE(TestSupport::waitFor(
            [&]
            {
                after = video();
                return after.frames.size() > before.frames.size();
            }))
            << child.err();
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_TRUE(std::equal(before.frames.begin(), before.frames.end(), after.frames.begin()));
        return after;
    };

    Video first;
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            first = video();
            return first.frames.size() >= 3;
        }))
        << child.err();
    std::vector<std::string> names;
    for (const std::string& name : TestSupport::listDirectory(dir / ".pictures"))
        if (name.rfind("IMG_", 0) == 0)
            names.push_back(name);
    const std::string picture = dir / (".pictures/" + names.at(1));
    const std::string bytes = TestSupport::readFile(picture);
    Poco::File(picture).remove();
    ASSERT_TRUE(TestSupport::waitFor([&] { return said() == 1; })) << child.err();
    const Video second = grownFrom(first);

    // Back, late and out of order.
    std::ofstream(picture + ".part", std::ios::binary) << bytes;
    Poco::File(picture + ".part").renameTo(picture);
    ASSERT_TRUE(TestSupport::waitFor([&] { return said() == 2; })) << child.err();
    const Video third = grownFrom(second);
    // The newest frame is a picture as it was taken (the video may be read
    // between a period's commit and its rename, so not by the name's stamp).
    const std::string newest(third.frames.back().begin(), third.frames.back().end());
    const std::vector<std::string> now = TestSupport::listDirectory(dir / ".pictures");
    EXPECT_TRUE(std::any_of(now.begin(), now.end(),
                            [&](const std::string& name) {
                                return name.rfind("IMG_", 0) == 0 &&
                                       TestSupport::readFile(dir / (".pictures/" + name)) == newest;
                            }));
    EXPECT_FALSE(cv::imdecode(third.frames.back(), cv::IMREAD_COLOR).empty());

    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Removed superseded video"), std::string::npos) << result.err;
}
