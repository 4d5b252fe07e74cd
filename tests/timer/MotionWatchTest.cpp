/*
 * Drives the motion analysis, and the watch built on it, with synthetic noisy scenes, and checks
 * verdicts, events, clips, pictures, log lines and the event command. Time comes from the frames:
 * Pusher stamps them 200 ms apart from a fixed origin, so event times, file names and clip lengths
 * can be worked out in advance. A test typically pushes still frames, then a moving object, then
 * still frames until the gap has passed, and reads summary() and the files. A watch also closes an
 * open event when stopped, destroyed or told that its camera is lost, so some checks run after its
 * scope.
 */
#include "timer/MotionWatch.h"

#include "media/Jpeg.h"
#include "tests/support/Demux.h"
#include "tests/support/LogLines.h"
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>

#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

using TestSupport::TempDir;
using Timer::MotionAnalysis;
using Timer::MotionConfig;
using Timer::MotionWatch;

namespace
{
using Collector = TestSupport::LogLines;

cv::Mat scene(int seed = 1)
{
    return TestSupport::stillScene(seed);
}

// An x of -1 leaves the object out; light shifts the levels, down when negative. The caller's
// generator moves on with every shot, so two shots of one scene differ in their noise.
cv::Mat shot(const cv::Mat& base, cv::RNG& rng, int x = -1, int light = 0)
{
    return TestSupport::noisyShot(base, rng, 3, x, light);
}

// A fixed start makes the expected texts constant: frame 20 comes 4 s later, at 03:04:09, the time
// that the crossing test looks for in the log.
const Poco::Timestamp origin = Poco::DateTime(2016, 1, 2, 3, 4, 5).timestamp();

// The same format as in the clip names, so a test can build the expected name from an event's
// times.
std::string stamp(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, "%Y%m%dT%H%M%S");
}

// Pushes frames at 5 a second of the watch's clock, one call a frame;
// frame(i) says what frame i shows.
class Pusher
{
public:
    explicit Pusher(MotionWatch& watch) : _watch(watch) {}

    void push(const cv::Mat& image)
    {
        // Time and number both follow from _count: the first frame has the origin's time and the
        // number 1. Counting after the push makes count() both the frames pushed so far and the
        // index of the next one.
        _watch.push(std::make_shared<Camera::Frame>(image, time(_count), _count + 1, 0));
        ++_count;
    }
    static Poco::Timestamp time(int i) { return origin + Poco::Timespan(i * 200000); }
    int count() const { return _count; }

private:
    MotionWatch& _watch;
    int _count = 0;
};

// Poco::Logger::get gives the same logger for the same name, so the constructor swaps in this
// fixture's own collector and a test reads just its own lines. Declare the fixture before the
// watch: the watch is then destroyed first, while the channel and the directory are still there
// for the end of an open event.
struct Fixture
{
    Fixture() : logger(Poco::Logger::get("MotionWatchTest"))
    {
        logger.setChannel(collector);
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
        // The directory is only named here, not created, so its absence later proves that nothing
        // was written. At 5 frames a second, pre and post are 5 frames each and the gap is 10.
        config.path = dir.path() + "/motion/";
        config.pre = 1;
        config.post = 1;
        config.gap = 2;
    }
    std::string dirPath() const { return config.path; }
    // Returns bare file names; put dirPath() in front to compare them with the paths in an event.
    std::vector<std::string> clips() const
    {
        return TestSupport::filesMatching(config.path, R"(\d{8}T\d{6} - \d{8}T\d{6}\.avi)");
    }
    std::vector<std::string> pictures() const
    {
        return TestSupport::filesMatching(config.path, R"(IMG_\d{8}T\d{6}Z\.jpg)");
    }
    // Names with a leading dot match neither pattern above. The tests expect none once an event is
    // over, even after one whose writes failed.
    std::vector<std::string> hidden() const { return TestSupport::filesMatching(config.path, R"(\..*)"); }

    TempDir dir;
    Poco::AutoPtr<Collector> collector{new Collector};
    Poco::Logger& logger;
    MotionConfig config;
    cv::Mat base = scene();
    cv::RNG rng{5};
};

// Frames with time in [from, to], at 5 a second from frame 0.
int framesBetween(Poco::Timestamp from, Poco::Timestamp to, int pushed)
{
    // Both ends count. With motion from frame 20 to frame 41, the range widened by 1 s each way
    // runs from frame 15 to frame 46, which is 32 frames. The loop stops at the frames really
    // pushed, so a range that reaches past the end is cut there.
    int n = 0;
    for (int i = 0; i < pushed; ++i)
        n += Pusher::time(i) >= from && Pusher::time(i) <= to;
    return n;
}
} // namespace

// The blur's own integers give OpenCV's result to the bit, at every size the
// mirrored borders treat apart (narrower than the kernel, one pixel) and on
// pictures of every grey level.
TEST(MotionAnalysis, BlursExactlyAsOpenCV)
{
    cv::RNG rng(7);
    // One buffer serves all the sizes, so the blur must also cope with what a picture of another
    // size left in it.
    std::vector<std::uint16_t> sums;
    for (const cv::Size size :
         {cv::Size(1, 1), cv::Size(2, 3), cv::Size(3, 2), cv::Size(4, 4), cv::Size(5, 7), cv::Size(17, 9),
          cv::Size(33, 1), cv::Size(320, 240), cv::Size(317, 211)})
    {
        for (int fill = 0; fill < 4; ++fill)
        {
            // Fills 0 and 1 are uniform noise, fill 2 stays mostly around mid-grey, and fill 3
            // spreads so widely that many pixels saturate at 0 or 255.
            cv::Mat picture(size, CV_8UC1);
            if (fill < 2)
                rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
            else
                rng.fill(picture, cv::RNG::NORMAL, 128, fill == 2 ? 30 : 200);
            cv::Mat expected, blurred;
            cv::GaussianBlur(picture, expected, cv::Size(5, 5), 0);
            Timer::blur5x5(picture, blurred, sums);
            EXPECT_EQ(cv::norm(expected, blurred, cv::NORM_INF), 0) << size << " fill " << fill;
        }
    }
    // White gives the largest sums there can be. OpenCV's 5-tap kernel for sigma 0 is 1 4 6 4 1
    // over 16, so the weights of both passes add up to 256, and 255 * 256 = 65280 still fits in 16
    // bits.
    cv::Mat white(240, 320, CV_8UC1, cv::Scalar(255)), blurred;
    Timer::blur5x5(white, blurred, sums);
    EXPECT_EQ(cv::countNonZero(blurred != 255), 0) << "the largest sums stay within their bits";
}

TEST(MotionAnalysis, TellsMotionFromStillnessNoiseAndLight)
{
    struct Case
    {
        const char* name;
        // Makes the third frame of a case. It gets the generator that the first two shots used, so
        // its noise is new and not a repeat of theirs.
        std::function<cv::Mat(const cv::Mat&, cv::RNG&)> second;
        MotionAnalysis::Verdict verdict;
    };
    using V = MotionAnalysis::Verdict;
    const Case cases[] = {
        {"noise alone", [](const cv::Mat& s, cv::RNG& r) { return shot(s, r); }, V::Still},
        {"40 levels brighter", [](const cv::Mat& s, cv::RNG& r) { return shot(s, r, -1, 40); }, V::Still},
        {"darker and flatter (exposure)",
         [](const cv::Mat& s, cv::RNG& r)
         {
             cv::Mat f = shot(s, r);
             // Level 200 becomes 150 and level 50 becomes 45: every level moves along one straight
             // line, which the analysis must take for a change of exposure. The -1 keeps the pixel
             // type.
             f.convertTo(f, -1, 0.7, 10);
             return f;
         },
         V::Still},
        {"a small object appears", [](const cv::Mat& s, cv::RNG& r) { return shot(s, r, 150); }, V::Motion},
        // A lamp switched off or on: a step over the whole frame that clips
        // its darkest or brightest parts, so that no line fits it.
        {"60 levels darker (light off)", [](const cv::Mat& s, cv::RNG& r) { return shot(s, r, -1, -60); },
         V::Still},
        {"60 levels brighter (light on)", [](const cv::Mat& s, cv::RNG& r) { return shot(s, r, -1, 60); },
         V::Still},
        {"the picture inverted",
         [](const cv::Mat& s, cv::RNG& r)
         {
             cv::Mat f = shot(s, r);
             // Inversion is a straight line too, but a falling one: bright parts turn dark. It
             // must therefore not pass as Still, as the exposure case does.
             return cv::Mat(cv::Scalar::all(255) - f);
         },
         V::LightChange},
        {"another scene", [](const cv::Mat&, cv::RNG& r) { return shot(scene(9), r); }, V::LightChange},
    };
    const cv::Mat base = scene();
    for (const Case& c : cases)
    {
        // Seeded anew for each case, so all cases share the same first two shots and differ in the
        // third alone.
        cv::RNG rng(3);
        // The braces matter: with parentheses this line would declare a function instead of a
        // variable.
        MotionAnalysis analysis{MotionConfig()};
        EXPECT_EQ(analysis.analyse(shot(base, rng)).verdict, V::First) << c.name;
        EXPECT_EQ(analysis.analyse(shot(base, rng)).verdict, V::Still) << c.name;
        const MotionAnalysis::Result result = analysis.analyse(c.second(base, rng));
        EXPECT_EQ(result.verdict, c.verdict) << c.name << ": " << result.changed << "%";
    }
}

TEST(MotionAnalysis, ScalesLargeFramesAndStartsOverOnANewSize)
{
    cv::RNG rng(1);
    cv::Mat big;
    // The scene is enlarged from 320x240, so that the analysis gets a frame four times as wide and
    // high as in the other tests.
    cv::resize(scene(), big, cv::Size(1280, 960));
    MotionAnalysis analysis{MotionConfig()};
    EXPECT_EQ(analysis.analyse(big).verdict, MotionAnalysis::Verdict::First);
    cv::Mat moved = big.clone();
    cv::rectangle(moved, cv::Rect(600, 400, 96, 96), cv::Scalar::all(0), -1); // 0.75% of the frame
    EXPECT_EQ(analysis.analyse(moved).verdict, MotionAnalysis::Verdict::Motion);
    cv::Mat wide;
    cv::resize(scene(), wide, cv::Size(640, 360));
    EXPECT_EQ(analysis.analyse(wide).verdict, MotionAnalysis::Verdict::First);
    cv::Mat grey;
    // A single-channel frame must be accepted as well. It is First because the size went from
    // 640x360 back to 320x240, and Still once the same frame comes again.
    cv::cvtColor(scene(), grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(analysis.analyse(grey).verdict, MotionAnalysis::Verdict::First);
    EXPECT_EQ(analysis.analyse(grey).verdict, MotionAnalysis::Verdict::Still);
}

TEST(MotionWatch, LightAndNoiseGiveNoEvent)
{
    Fixture f;
    {
        MotionWatch watch(f.config, f.logger);
        Pusher pusher(watch);
        for (int i = 0; i < 60; ++i)
            pusher.push(shot(f.base, f.rng, -1, i < 30 ? 0 : 40)); // 40 levels brighter halfway
        // The ramp climbs from 40 to 98 in steps of 2, or 10 levels a second, so the light keeps
        // changing from frame to frame for 6 s.
        for (int i = 0; i < 30; ++i)
            pusher.push(shot(f.base, f.rng, -1, 40 + 2 * i)); // and a slow ramp
        EXPECT_EQ(watch.summary().events, 0);
        EXPECT_FALSE(watch.summary().inEvent);
    }
    // Looked at after the watch is gone, so this also covers what its destruction might write:
    // without an event not even the directory appears.
    EXPECT_FALSE(Poco::File(f.config.path).exists());
}

TEST(MotionWatch, ALightSwitchedOffAndOnGivesNoEvent)
{
    Fixture f;
    {
        MotionWatch watch(f.config, f.logger);
        Pusher pusher(watch);
        // Dark from frame 30 to frame 59, so the watch sees both steps, off and on, with 6 s of
        // steady light between them.
        for (int i = 0; i < 90; ++i)
            pusher.push(shot(f.base, f.rng, -1, i >= 30 && i < 60 ? -60 : 0));
        EXPECT_EQ(watch.summary().events, 0);
        // The same light with the walker of the other tests is still motion.
        for (int i = 0; i < 30; ++i)
            pusher.push(shot(f.base, f.rng, 10 * i));
        // Either state proves that motion was seen: the event may still be open after the last
        // frame or may have ended already. The picture is counted after the scope, when it must be
        // over.
        EXPECT_TRUE(watch.summary().inEvent || watch.summary().events == 1);
    }
    EXPECT_EQ(f.pictures().size(), 1u);
}

TEST(MotionWatch, AnObjectCrossingGivesOnePictureAndOneClipWithPreAndPostRoll)
{
    Fixture f;
    MotionWatch::Summary summary;
    int pushed = 0;
    {
        MotionWatch watch(f.config, f.logger);
        Pusher pusher(watch);
        // These 20 frames hold more than the 5 of the pre-roll, and they make frame 20 the first
        // one with the object.
        for (int i = 0; i < 20; ++i)
            pusher.push(shot(f.base, f.rng));
        for (int x = 20; x < 280; x += 12) // 22 frames
            pusher.push(shot(f.base, f.rng, x));
        // Still frames for 8 s, well past the 2 s gap and the 1 s after the motion, so the event
        // ends by itself and not through the destruction of the watch.
        for (int i = 0; i < 40; ++i)
            pusher.push(shot(f.base, f.rng));
        pushed = pusher.count();
        summary = watch.summary();
    }
    ASSERT_EQ(summary.events, 1) << f.collector->text();
    ASSERT_TRUE(summary.last);
    const MotionWatch::Event& event = *summary.last;
    EXPECT_EQ(event.first, Pusher::time(20)) << "starts with the object's first frame";
    // The object is last shown in frame 41, but the comparison may go on seeing its trail for a
    // while. The end is therefore a lower bound, and the clip's length is worked out from the
    // event's own times.
    EXPECT_GE(event.last, Pusher::time(41));
    EXPECT_TRUE(event.error.empty()) << event.error;
    EXPECT_GT(event.largest, 0.5);

    // The name carries the first and last motion, not the wider span that the clip covers with its
    // pre-roll and post-roll.
    ASSERT_EQ(f.clips(), std::vector<std::string>{stamp(event.first) + " - " + stamp(event.last) + ".avi"});
    EXPECT_EQ(f.dirPath() + f.clips()[0], event.clip);
    const TestSupport::VideoInfo video = TestSupport::readVideo(event.clip);
    const int expected =
        framesBetween(event.first - Poco::Timespan(1, 0), event.last + Poco::Timespan(1, 0), pushed);
    EXPECT_EQ(video.frames, expected) << "1 s before the first motion to 1 s after the last";
    EXPECT_EQ(video.frames, event.clipFrames);
    // Each frame keeps the time the camera gave it: the pre-roll's first
    // frame is the 5th before the first motion, then one every 200 ms.
    const std::vector<std::optional<std::int64_t>> times = TestSupport::frameTimes(event.clip);
    // Stops the test on a wrong count, since the loop below indexes times up to expected.
    ASSERT_EQ(times.size(), static_cast<std::size_t>(expected));
    for (int k = 0; k < expected; ++k)
        EXPECT_EQ(times[k], Pusher::time(15 + k).epochMicroseconds()) << "frame " << k;
    EXPECT_EQ(video.size, cv::Size(320, 240));
    EXPECT_DOUBLE_EQ(video.fps, 5);
    EXPECT_EQ(video.fourcc, "MJPG");

    ASSERT_EQ(f.pictures().size(), 1u);
    EXPECT_EQ(f.dirPath() + f.pictures()[0], event.picture);
    const cv::Mat picture = cv::imread(event.picture);
    ASSERT_EQ(picture.size(), cv::Size(320, 240));
    // The band is dark but holds light text, so its mean is low and not zero. The rows above it
    // must keep the brightness of the scene.
    EXPECT_LT(TestSupport::meanBrightness(picture, cv::Rect(0, 205, 320, 35)), 40) << "the date band";
    EXPECT_GT(TestSupport::meanBrightness(picture, cv::Rect(0, 0, 320, 200)), 80);
    EXPECT_TRUE(f.hidden().empty());

    const std::string log = f.collector->text();
    EXPECT_NE(log.find("Motion event started: 2016-01-02 03:04:09 UTC"), std::string::npos) << log;
    EXPECT_NE(log.find("Motion event ended: started 2016-01-02 03:04:09 UTC"), std::string::npos) << log;
    EXPECT_NE(log.find(event.clip), std::string::npos) << log;
    EXPECT_NE(log.find(event.picture), std::string::npos) << log;
}

TEST(MotionWatch, BurstsFurtherApartThanTheGapAreTwoEvents)
{
    struct Case
    {
        int stillFrames; // between the bursts, at 5 a second; the gap is 2 s
        int events;
    };
    // 25 still frames last 5 s, longer than the gap, and split the bursts into two events; 5
    // frames last 1 s and leave them in one.
    for (const Case c : {Case{25, 2}, Case{5, 1}})
    {
        Fixture f;
        f.config.adaptation = 1; // no trail after the object, so that the gap is exact
        f.config.post = 0.4;
        MotionWatch watch(f.config, f.logger);
        Pusher pusher(watch);
        for (int i = 0; i < 5; ++i)
            pusher.push(shot(f.base, f.rng));
        for (int burst = 0; burst < 2; ++burst)
        {
            for (int x = 20; x < 120; x += 20)
                pusher.push(shot(f.base, f.rng, x));
            // After the second burst 15 still frames, or 3 s, outlast the gap, so the last event
            // has ended and its clip has its final name while the watch still lives.
            for (int i = 0; i < (burst == 0 ? c.stillFrames : 15); ++i)
                pusher.push(shot(f.base, f.rng));
        }
        EXPECT_EQ(watch.summary().events, c.events) << c.stillFrames << " still frames\n"
                                                    << f.collector->text();
        EXPECT_EQ(f.clips().size(), size_t(c.events));
        EXPECT_EQ(f.pictures().size(), size_t(c.events));
    }
}

// An object shown in one frame changes two: the one it appears in and the
// one it is gone from.
TEST(MotionWatch, NeedsMotionInSoManyFramesInARow)
{
    for (const int frames : {2, 3})
    {
        Fixture f;
        f.config.adaptation = 1;
        f.config.frames = frames;
        MotionWatch watch(f.config, f.logger);
        Pusher pusher(watch);
        for (int i = 0; i < 5; ++i)
            pusher.push(shot(f.base, f.rng));
        pusher.push(shot(f.base, f.rng, 100));
        for (int i = 0; i < 20; ++i)
            pusher.push(shot(f.base, f.rng));
        // The object comes in frame 5 and is gone in frame 6, a run of two changed frames: enough
        // when 2 are asked for, one short when 3 are.
        EXPECT_EQ(watch.summary().events, frames == 2 ? 1 : 0) << frames;
    }
}

// The event is cut short by the camera or the end of the watch: the clip
// holds what came, under its final name.
TEST(MotionWatch, ACameraLostOrAStopEndsTheEventWithAClip)
{
    for (const bool lose : {true, false})
    {
        Fixture f;
        MotionWatch::Summary summary;
        {
            MotionWatch watch(f.config, f.logger);
            Pusher pusher(watch);
            for (int i = 0; i < 10; ++i)
                pusher.push(shot(f.base, f.rng));
            for (int x = 20; x < 200; x += 20)
                pusher.push(shot(f.base, f.rng, x));
            // Makes sure that an event really is open; otherwise the loss or the stop below would
            // have nothing to cut short.
            EXPECT_TRUE(watch.summary().inEvent);
            if (lose)
            {
                watch.lost("no frame for 5 s");
                EXPECT_FALSE(watch.summary().inEvent);
                // Back: the comparison starts again from the new frames.
                for (int i = 0; i < 10; ++i)
                    pusher.push(shot(f.base, f.rng, 300));
                // The object now stands at 300 from the first new frame on. A comparison with the
                // frames from before the loss would take it for motion and start a second event.
                EXPECT_EQ(watch.summary().events, 1);
            }
            else
                watch.stop();
            summary = watch.summary();
        }
        ASSERT_TRUE(summary.last) << lose;
        EXPECT_EQ(summary.events, 1);
        // 5 frames of pre-roll and the 9 with the object, x from 20 to 180. There is no post-roll,
        // as no frame came after the cut.
        EXPECT_EQ(TestSupport::readVideo(summary.last->clip).frames, 5 + 9) << lose;
        EXPECT_EQ(f.clips().size(), 1u);
        EXPECT_EQ(f.pictures().size(), 1u);
        EXPECT_TRUE(f.hidden().empty());
        const std::string log = f.collector->text();
        EXPECT_NE(log.find(lose ? "camera lost: no frame for 5 s" : "the watch stopped"), std::string::npos)
            << log;
    }
}

// The program's own file size limit stands in for a full disk: writes fail
// with an error, as they do when the disk is full.
TEST(MotionWatch, AFullDiskLeavesNoFileAndTheWatchGoesOn)
{
    Fixture f;
    MotionWatch watch(f.config, f.logger);
    Pusher pusher(watch);
    // One complete event: 2 s of stillness, 9 frames of motion, then 6 s of stillness that let it
    // end by itself. It is run three times on the same watch, under different limits.
    auto event = [&]
    {
        for (int i = 0; i < 10; ++i)
            pusher.push(shot(f.base, f.rng));
        for (int x = 20; x < 200; x += 20)
            pusher.push(shot(f.base, f.rng, x));
        for (int i = 0; i < 30; ++i)
            pusher.push(shot(f.base, f.rng));
    };
    Poco::File(f.config.path).createDirectories();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the watch can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // A real JPEG of the scene serves as the measure, so the limits below follow the picture's
    // size and need no fixed byte counts.
    const rlim_t picture = Camera::Frame(shot(f.base, f.rng, 50), origin, 1, 0).jpeg().size();
    // Only the soft limit is lowered. The hard one keeps its old value, which is what allows the
    // limit to be raised again without special rights.
    rlimit small = saved;
    small.rlim_cur = picture * 3 / 2; // less than the clip, more than a picture
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    event();
    small.rlim_cur = picture / 2; // less than the picture too
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    event();
    // Restored before the third event, which has to succeed, and because the limit holds for every
    // file this process writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);

    // An event whose files could not be written still counts; its failure shows in the error field
    // and in the log.
    EXPECT_EQ(watch.summary().events, 2);
    EXPECT_TRUE(f.clips().empty());
    EXPECT_EQ(f.pictures().size(), 1u) << "the first event's picture fitted";
    EXPECT_TRUE(f.hidden().empty());
    const std::string log = f.collector->text();
    EXPECT_NE(log.find("error: "), std::string::npos) << log;
    ASSERT_TRUE(watch.summary().last);
    EXPECT_FALSE(watch.summary().last->error.empty());

    event();
    EXPECT_EQ(watch.summary().events, 3);
    EXPECT_EQ(f.clips().size(), 1u) << "the watch went on";
    ASSERT_TRUE(watch.summary().last);
    EXPECT_TRUE(watch.summary().last->error.empty()) << watch.summary().last->error;
}

TEST(MotionWatch, RunsTheEventCommandWithoutAShell)
{
    Fixture f;
    // A shell would run the $(...) part or stumble over the quote, the semicolon and the
    // backticks. Passed as plain arguments, the paths must arrive unchanged.
    f.config.path = f.dir.path() + "/it's $(touch pwned); a `dir` \"x\"/";
    // Records its arguments (after the first, the file to write), and its
    // blocked signals in a file of their own. Not a shell script: a shell
    // unblocks every signal itself.
    const std::string script = f.dir / "record.awk";
    // In awk, ARGV[0] is the program and ARGV[1] the record file, so the loop from 2 prints what
    // the watch appended. The exit keeps awk from treating the arguments as input files.
    std::ofstream(script) << "BEGIN {\n"
                             "  while ((getline line < \"/proc/self/status\") > 0)\n"
                             "    if (line ~ /^SigBlk/) print line > (ARGV[1] \".signals\")\n"
                             "  for (i = 2; i < ARGC; ++i) print ARGV[i] > ARGV[1]\n"
                             "  exit\n"
                             "}\n";
    const std::string record = f.dir / "args.txt";
    // The blanks and tabs around and between the words check that the command is split at any run
    // of them and that no empty argument comes out.
    f.config.onEvent = "  awk\t-f " + script + "\t " + record + "  ";
    MotionWatch::Summary summary;
    // As in the program, whose threads leave SIGINT and SIGTERM to the shell.
    std::thread(
        [&]
        {
            // A signal mask belongs to a thread and is inherited by the processes it starts.
            // Blocking in a thread of its own leaves the rest of the tests alone, and would reach
            // the command if the watch did not clear it.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            MotionWatch watch(f.config, f.logger);
            Pusher pusher(watch);
            for (int i = 0; i < 10; ++i)
                pusher.push(shot(f.base, f.rng));
            for (int x = 20; x < 200; x += 20)
                pusher.push(shot(f.base, f.rng, x));
            // Ends the open event while the watch still exists, so that the summary taken next
            // already names the clip and the picture.
            watch.finish();
            summary = watch.summary();
        })
        .join();
    ASSERT_TRUE(summary.last);
    ASSERT_TRUE(TestSupport::waitFor([&] { return Poco::File(record).exists(); }));
    // The file can exist before awk has written all of it, so the test waits for the full content:
    // the clip's path first, then the picture's, one to a line.
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        { return TestSupport::readFile(record) == summary.last->clip + "\n" + summary.last->picture + "\n"; },
        std::chrono::seconds(10)))
        << TestSupport::readFile(record);
    const std::string signals = TestSupport::readFile(record + ".signals");
    ASSERT_EQ(signals.rfind("SigBlk:", 0), 0u) << signals;
    // Skips the 7 characters of "SigBlk:" and reads the rest as hexadecimal. Signal n is bit n -
    // 1, so SIGTERM, 15, is 0x4000 and SIGINT, 2, is 0x2.
    const unsigned long long blocked = std::stoull(signals.substr(7), nullptr, 16);
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << "the command can be stopped: " << signals;
    EXPECT_EQ(blocked & (1ull << (SIGINT - 1)), 0u) << signals;
    // The file would land in the directory where a shell ran, so both the fixture's directory and
    // the current one are checked.
    EXPECT_FALSE(Poco::File(f.dir / "pwned").exists());
    EXPECT_FALSE(Poco::File("pwned").exists());
}

TEST(MotionWatch, LogsACommandThatFails)
{
    struct Case
    {
        std::string command;
        // A regular expression, not plain text, so that one case can allow two wordings.
        std::string logged;
    };
    // A program that cannot be started is refused by the spawn itself, or,
    // where the spawn cannot tell (under user-mode emulation), by the exit
    // status 127 that a failed exec gives.
    for (const Case& c : {Case{"/bin/false", "exit status 1"},
                          Case{"/nonexistent/program", "(No such file or directory|exit status 127)"}})
    {
        Fixture f;
        f.config.onEvent = c.command;
        {
            MotionWatch watch(f.config, f.logger);
            Pusher pusher(watch);
            for (int i = 0; i < 10; ++i)
                pusher.push(shot(f.base, f.rng));
            for (int x = 20; x < 200; x += 20)
                pusher.push(shot(f.base, f.rng, x));
        } // the watch gives a quick command a moment to end
        // Read after the watch is gone: its destruction ended the event, and the command was
        // started from there.
        const std::string log = f.collector->text();
        EXPECT_NE(log.find("Motion event command failed: " + c.command), std::string::npos) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(c.logged))) << log;
    }
}

using TestSupport::SmallDisk;

// On a filesystem that the clip would fill past the space kept free, the clip
// is closed at the line, playable with what it recorded, the event's picture
// is kept, and the reason is logged when it happens, once per event.
TEST(MotionWatch, AClipOnASmallFilesystemStopsAtTheSpaceKeptFree)
{
    Fixture f;
    // The size of one JPEG is the unit for this test: a disk of 40 with 20 kept free leaves room
    // for about 20 frames. The whole clip would need at least 32, that is 5 before, 22 with motion
    // and 5 after.
    const std::uint64_t frame = Camera::Frame(shot(f.base, f.rng, 50), origin, 1, 0).jpeg().size();
    const auto disk = std::make_shared<SmallDisk>(f.dir.path(), 40 * frame);
    f.config.minFree = Timer::MinFree{0, 20 * frame};
    f.config.disk = disk;
    MotionWatch::Summary summary;
    {
        MotionWatch watch(f.config, f.logger);
        Pusher pusher(watch);
        for (int round = 0; round < 2; ++round)
        {
            for (int i = 0; i < 10; ++i)
                pusher.push(shot(f.base, f.rng));
            for (int x = 20; x < 280; x += 12) // 22 frames with motion
                pusher.push(shot(f.base, f.rng, x));
            for (int i = 0; i < 20; ++i)
                pusher.push(shot(f.base, f.rng));
            if (round == 0)
            {
                summary = watch.summary();
                // Checked inside the loop because the first clip has to be finished before it is
                // removed to make room.
                ASSERT_EQ(summary.events, 1);
                // Room again for the next event.
                for (const std::string& clip : f.clips())
                    Poco::File(f.dirPath() + clip).remove();
            }
        }
        summary = watch.summary();
    }
    ASSERT_EQ(summary.events, 2) << f.collector->text();
    ASSERT_TRUE(summary.last);
    const MotionWatch::Event& event = *summary.last;
    // Running into the reserved space is not an error of the event: the clip is shorter, but it is
    // valid and its path is kept.
    EXPECT_TRUE(event.error.empty()) << event.error;
    ASSERT_FALSE(event.clip.empty());
    const TestSupport::VideoInfo video = TestSupport::readVideo(event.clip);
    EXPECT_GT(video.frames, 0);
    // Fewer than the 22 frames with motion alone, so the clip was cut during the crossing and not
    // after it.
    EXPECT_LT(video.frames, 22);
    EXPECT_EQ(video.frames, event.clipFrames);
    EXPECT_EQ(f.pictures().size(), 2u);
    EXPECT_FALSE(event.picture.empty());
    EXPECT_TRUE(f.hidden().empty());
    EXPECT_GE(disk->lowest(), 20 * frame) << "the space kept free was kept";

    const std::string log = f.collector->text();
    // Counts the occurrences, going on one character after each hit. Two events must give exactly
    // two lines, not one for every frame that found no room.
    std::size_t closed = 0;
    for (std::size_t at = log.find("Motion clip closed at "); at != std::string::npos;
         at = log.find("Motion clip closed at ", at + 1))
        ++closed;
    EXPECT_EQ(closed, 2u) << log;
    EXPECT_NE(log.find(" frames, the event goes on without it: Not enough free space in " + f.dirPath()),
              std::string::npos)
        << log;
}

// The same crossing from a camera that sends JPEG: the same event, a clip
// of the camera's own bytes, and one picture dated from its best frame.
TEST(MotionWatch, ACompressedCamerasClipHoldsItsOwnBytes)
{
    // The 82 frames are made once, with one generator, so both runs below see the same pixels at
    // the same times. The fixture here lends only its scene and its generator.
    std::vector<cv::Mat> frames;
    {
        Fixture f;
        for (int i = 0; i < 20; ++i)
            frames.push_back(shot(f.base, f.rng));
        for (int x = 20; x < 280; x += 12)
            frames.push_back(shot(f.base, f.rng, x));
        for (int i = 0; i < 40; ++i)
            frames.push_back(shot(f.base, f.rng));
    }
    std::vector<std::vector<unsigned char>> jpegs;
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frames[i], jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
        // Frames with an odd index lose their Huffman tables and get them back, as many cameras
        // send JPEGs without them. The clip thus mixes restored and untouched pictures.
        jpegs.push_back(i % 2 ? Jpeg::withHuffmanTables(TestSupport::withoutHuffmanTables(jpeg)) : jpeg);
    }

    // Index 0 holds the event from raw pixels and index 1 the one from JPEG; the loop's bool
    // serves as the index.
    std::optional<MotionWatch::Event> events[2];
    for (const bool compressed : {false, true})
    {
        Fixture f;
        {
            MotionWatch watch(f.config, f.logger);
            for (std::size_t i = 0; i < frames.size(); ++i)
            {
                const int n = static_cast<int>(i);
                if (compressed)
                    watch.push(std::make_shared<Camera::Frame>(jpegs[i], frames[i].size(), Pusher::time(n),
                                                               i + 1, 90));
                else
                    watch.push(std::make_shared<Camera::Frame>(frames[i], Pusher::time(n), i + 1, 90));
            }
            ASSERT_EQ(watch.summary().events, 1) << compressed << f.collector->text();
            events[compressed] = watch.summary().last;
        }
        if (!compressed)
            continue;
        const MotionWatch::Event& event = *events[1];
        const TestSupport::Demuxed clip = TestSupport::demux(event.clip);
        ASSERT_TRUE(clip.opened);
        ASSERT_EQ(static_cast<int>(clip.packets.size()), event.clipFrames);
        // The difference is in microseconds, so dividing by 200000 gives the frame's index. A
        // first motion in frame 20 makes this 15, and packet 0 must then equal jpegs[15].
        const int first = static_cast<int>((event.first - Pusher::time(0)) / 200000) - 5; // 1 s of pre-roll
        // Equality byte by byte shows that the pictures were copied into the clip and not decoded
        // and encoded again.
        for (std::size_t i = 0; i < clip.packets.size(); ++i)
            EXPECT_EQ(clip.packets[i], jpegs[first + i]) << "the camera's bytes, frame " << i;
        const cv::Mat picture = cv::imread(event.picture);
        ASSERT_EQ(picture.size(), cv::Size(320, 240));
        EXPECT_LT(TestSupport::meanBrightness(picture, cv::Rect(0, 205, 320, 35)), 40) << "the date band";
        EXPECT_GT(TestSupport::meanBrightness(picture, cv::Rect(0, 0, 320, 200)), 80);
    }
    EXPECT_EQ(events[1]->first, events[0]->first) << "the reduced decode sees what the pixels showed";
    EXPECT_EQ(events[1]->last, events[0]->last);
    // Only the size of the motion gets a tolerance, since JPEG loss shifts pixel values a little;
    // the event's first and last times must match exactly.
    EXPECT_NEAR(events[1]->largest, events[0]->largest, 0.5);
}
