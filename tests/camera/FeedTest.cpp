#include "camera/Feed.h"

#include "media/Jpeg.h"
#include "tests/support/LogLines.h"
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using TestSupport::TempDir;

namespace
{
struct LoggedFeed
{
    explicit LoggedFeed(const std::string& source, std::chrono::milliseconds timeout = 5000ms,
                        Camera::Settings::Format format = Camera::Settings::Format::Auto)
        : LoggedFeed(settingsOf(source, format), timeout)
    {
    }
    LoggedFeed(const Camera::Settings& settings, std::chrono::milliseconds timeout)
        : lines(new TestSupport::LogLines), logger(Poco::Logger::get("FeedTest." + std::to_string(++count)))
    {
        logger.setChannel(lines);
        feed = std::make_unique<Camera::Feed>(settings, timeout, logger);
    }
    static Camera::Settings settingsOf(const std::string& source, Camera::Settings::Format format)
    {
        Camera::Settings settings{source};
        settings.format = format;
        return settings;
    }
    ~LoggedFeed() { feed.reset(); }

    static inline int count = 0;
    Poco::AutoPtr<TestSupport::LogLines> lines;
    Poco::Logger& logger;
    std::unique_ptr<Camera::Feed> feed;
};
} // namespace

TEST(Feed, ConsumersShareFramesOfOneOpen)
{
    LoggedFeed logged(TestSupport::plainPipeline("ball", 160, 120));
    Camera::Feed& feed = *logged.feed;
    EXPECT_EQ(feed.state().kind, Camera::FeedState::Kind::Closed);
    const auto hold = feed.hold();

    // Two consumers following the feed see the same frames, not copies.
    auto follow = [&feed]
    {
        std::vector<Camera::FramePtr> seen;
        std::uint64_t last = 0;
        while (seen.size() < 10)
        {
            if (Camera::FramePtr frame = feed.next(last, 10s))
            {
                EXPECT_GT(frame->number(), last) << "never an older frame";
                last = frame->number();
                seen.push_back(frame);
            }
            else
                ADD_FAILURE() << "no frame";
        }
        return seen;
    };
    auto first = std::async(std::launch::async, follow);
    auto second = std::async(std::launch::async, follow);
    const auto a = first.get();
    const auto b = second.get();
    int shared = 0;
    for (const auto& frame : a)
        for (const auto& other : b)
            if (frame->number() == other->number())
            {
                EXPECT_EQ(frame.get(), other.get()) << "one frame object for both";
                ++shared;
            }
    EXPECT_GT(shared, 0);

    // The date band and the JPEG are made once, whoever asks.
    EXPECT_EQ(&a.back()->jpeg(), &a.back()->jpeg());
    EXPECT_EQ(a.back()->dated().size(), cv::Size(160, 120));
    EXPECT_NE(a.back()->dated().data, a.back()->image().data) << "the captured image stays untouched";

    // A shot from the open feed is newer than the request and opens nothing.
    const std::uint64_t before = feed.latest()->number();
    const Camera::FramePtr shot = feed.shot();
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->number(), before);
    EXPECT_EQ(feed.opens(), 1);
    EXPECT_EQ(feed.state().kind, Camera::FeedState::Kind::Open);
    EXPECT_GT(feed.state().fps, 0);
    EXPECT_EQ(logged.lines->text(), "");
}

TEST(Feed, ShotsAtOneMomentShareOneOpenThatClosesAfterThem)
{
    LoggedFeed logged(TestSupport::plainPipeline("snow", 160, 120));
    Camera::Feed& feed = *logged.feed;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<Camera::FramePtr>> shots;
    for (int i = 0; i < 4; ++i)
        shots.push_back(std::async(std::launch::async,
                                   [&feed, start]
                                   {
                                       start.wait();
                                       return feed.shot();
                                   }));
    go.set_value();
    for (auto& shot : shots)
        EXPECT_TRUE(shot.get());
    EXPECT_EQ(feed.opens(), 1);
    EXPECT_TRUE(TestSupport::waitFor([&] { return feed.state().kind == Camera::FeedState::Kind::Closed; }));

    // The next shot opens it again, or takes the camera still closing.
    EXPECT_TRUE(feed.shot());
    EXPECT_LE(feed.opens(), 2);
}

TEST(Feed, AShotOnAMissingCameraFailsAsBeforeAndTheNextTriesAgain)
{
    TempDir dir;
    LoggedFeed missing(dir / "frames/%03d.png");
    EXPECT_THROW(missing.feed->shot(), Poco::ApplicationException);
    EXPECT_EQ(missing.feed->state().kind, Camera::FeedState::Kind::Lost);
    EXPECT_EQ(missing.lines->text(), "") << "a camera never seen is not lost; the shot says it";

    Poco::File(dir / "frames").createDirectory();
    TestSupport::writeImageSequence(dir / "frames", {cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90))});
    const Camera::FramePtr frame = missing.feed->shot();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image().at<cv::Vec3b>(0, 0), cv::Vec3b(90, 90, 90));
    EXPECT_EQ(missing.feed->opens(), 2);
}

TEST(Feed, AHeldCameraThatGoesAwayIsLostRetriedAndBack)
{
    TempDir dir;
    Poco::File(dir / "frames").createDirectory();
    LoggedFeed logged(dir / "frames/%03d.png");
    Camera::Feed& feed = *logged.feed;
    {
        const auto hold = feed.hold();
        ASSERT_TRUE(TestSupport::waitFor([&] { return feed.state().kind == Camera::FeedState::Kind::Lost; }));
        EXPECT_EQ(feed.state().reason, "Camera could not be opened!");
        EXPECT_THROW(feed.shot(), Poco::ApplicationException) << "shots fail while it is lost";

        // Retried with growing pauses, not in a busy loop.
        std::this_thread::sleep_for(2s);
        EXPECT_LE(feed.opens(), 4);

        TestSupport::writeImageSequence(dir / "frames", {cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)),
                                                         cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 255, 0))});
        EXPECT_TRUE(feed.next(0, 30s)) << "frames flow again";
        EXPECT_EQ(feed.state().kind, Camera::FeedState::Kind::Open);
        const std::string log = logged.lines->text();
        EXPECT_EQ(log, "Camera lost: " + dir / "frames/%03d.png" +
                           ": Camera could not be opened!\nCamera back: " + dir / "frames/%03d.png" + "\n");

        // A sequence that ends is played again, not lost.
        const std::uint64_t now = feed.latest()->number();
        EXPECT_TRUE(feed.next(now + 3, 10s));
        EXPECT_EQ(logged.lines->text(), log);
    }
    EXPECT_TRUE(TestSupport::waitFor([&] { return feed.state().kind == Camera::FeedState::Kind::Closed; }));
}

TEST(Feed, ANetworkCameraIsBackSoonAfterEachOfThreeOutages)
{
    std::vector<std::vector<unsigned char>> jpegs(2);
    cv::imencode(".jpg", TestSupport::testImage(160, 120, 1), jpegs[0]);
    cv::imencode(".jpg", TestSupport::testImage(160, 120, 2), jpegs[1]);
    auto camera = std::make_unique<TestSupport::MjpegServer>(jpegs);
    const unsigned short port = camera->port();
    LoggedFeed logged(camera->url(), 2000ms);
    Camera::Feed& feed = *logged.feed;
    const auto hold = feed.hold();
    const auto is = [&](Camera::FeedState::Kind kind) { return feed.state().kind == kind; };
    ASSERT_TRUE(TestSupport::waitFor([&] { return is(Camera::FeedState::Kind::Open); }));
    for (int outage = 1; outage <= 3; ++outage)
    {
        camera.reset();
        ASSERT_TRUE(TestSupport::waitFor([&] { return is(Camera::FeedState::Kind::Lost); })) << outage;
        std::this_thread::sleep_for(3s);
        camera = std::make_unique<TestSupport::MjpegServer>(jpegs, port);
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(TestSupport::waitFor([&] { return is(Camera::FeedState::Kind::Open); })) << outage;
        // The pauses start again from the first after each return, and are
        // at most a second: before, they grew from outage to outage (7, 8,
        // 16 s, and 30 s for good). Generous for slow builds.
        EXPECT_LT(std::chrono::steady_clock::now() - back, 6s) << "outage " << outage;
    }
    const std::string log = logged.lines->text();
    std::size_t lost = 0;
    for (std::size_t at = log.find("Camera lost: "); at != std::string::npos;
         at = log.find("Camera lost: ", at + 1))
        ++lost;
    EXPECT_EQ(lost, 3u) << log;
}

TEST(Feed, ALostCamerasPasswordIsNeitherLoggedNorShown)
{
    std::string url;
    {
        // Nobody listens on a port that was just free.
        Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
        url = "127.0.0.1:" + std::to_string(closed.address().port()) + "/video.mjpg";
    }
    LoggedFeed logged("http://viewer:s3cret@" + url, 1000ms);
    Camera::Feed& feed = *logged.feed;
    const auto hold = feed.hold();
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return logged.lines->text().find("Camera lost") != std::string::npos; }));
    EXPECT_EQ(feed.state().source, "http://viewer:***@" + url);
    EXPECT_NE(logged.lines->text().find("Camera lost: http://viewer:***@" + url), std::string::npos)
        << logged.lines->text();
    EXPECT_EQ(logged.lines->text().find("s3cret"), std::string::npos) << logged.lines->text();
}

// A camera that sends JPEG: its frames are its bytes (made whole where it
// left out the Huffman tables, without padding), decoded only when asked; one that sends
// pixels gives pixels, as before.
TEST(Feed, AMotionJpegCameraGivesItsOwnBytes)
{
    std::vector<std::vector<unsigned char>> sent;
    std::set<std::vector<unsigned char>> expected;
    for (int seed = 1; seed <= 4; ++seed)
    {
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", TestSupport::testImage(320, 240, seed), jpeg);
        if (seed % 2 == 0)
            jpeg = TestSupport::withoutHuffmanTables(jpeg);
        expected.insert(Jpeg::withHuffmanTables(jpeg));
        // Padding after the end marker, as some cameras send, is dropped.
        if (seed == 3)
            jpeg.insert(jpeg.end(), 100, 0);
        sent.push_back(jpeg);
    }
    const TestSupport::MjpegServer camera(sent);
    LoggedFeed logged(camera.url());
    Camera::Feed& feed = *logged.feed;
    const auto hold = feed.hold();
    std::uint64_t last = 0;
    std::set<std::vector<unsigned char>> seen;
    for (int i = 0; i < 40 && seen.size() < expected.size(); ++i)
    {
        const Camera::FramePtr frame = feed.next(last, 10s);
        ASSERT_TRUE(frame) << logged.lines->text();
        last = frame->number();
        ASSERT_TRUE(frame->compressed());
        EXPECT_EQ(frame->size(), cv::Size(320, 240));
        EXPECT_EQ(expected.count(frame->source()), 1u) << "the camera's bytes, frame " << last;
        seen.insert(frame->source());
        EXPECT_EQ(frame->reduced(160, true).size(), cv::Size(160, 120));
    }
    EXPECT_EQ(seen, expected) << "with tables where they were missing";
    EXPECT_TRUE(feed.compressed());

    const Camera::FramePtr frame = feed.latest();
    ASSERT_EQ(frame->image().size(), cv::Size(320, 240)) << "decoded when asked";
    EXPECT_EQ(frame->image().channels(), 3);
    const cv::Mat dated = cv::imdecode(frame->jpeg(), cv::IMREAD_COLOR);
    ASSERT_EQ(dated.size(), cv::Size(320, 240));
    EXPECT_LT(TestSupport::meanBrightness(dated, cv::Rect(0, 236, 320, 4)), 60) << "a picture has the band";

    LoggedFeed raw(TestSupport::plainPipeline("white", 160, 120));
    const auto rawHold = raw.feed->hold();
    const Camera::FramePtr pixels = raw.feed->next(0, 10s);
    ASSERT_TRUE(pixels);
    EXPECT_FALSE(pixels->compressed());
    EXPECT_EQ(&pixels->source(), &pixels->jpeg()) << "a camera of pixels shares its one encoded JPEG";
    EXPECT_FALSE(raw.feed->compressed());

    // Asked for pixels, the same network camera is decoded.
    LoggedFeed decoded(camera.url(), 5000ms, Camera::Settings::Format::Raw);
    const auto decodedHold = decoded.feed->hold();
    const Camera::FramePtr decodedFrame = decoded.feed->next(0, 10s);
    ASSERT_TRUE(decodedFrame) << decoded.lines->text();
    EXPECT_FALSE(decodedFrame->compressed());
    EXPECT_EQ(decodedFrame->image().size(), cv::Size(320, 240));
}

// Frames whose headers claim more than the budget are bad frames, refused
// before decoding: the good ones between them still flow, and a camera of
// nothing else is lost, each outage logged once.
TEST(Feed, FramesOverThePixelBudgetAreRefusedCountedAndLoggedOncePerOutage)
{
    const TestSupport::MjpegServer camera(TestSupport::bombsAmongGoodFrames());
    {
        LoggedFeed logged(camera.url());
        Camera::Feed& feed = *logged.feed;
        const auto hold = feed.hold();
        std::uint64_t last = 0;
        while (feed.state().oversized < 6)
        {
            const Camera::FramePtr frame = feed.next(last, 10s);
            ASSERT_TRUE(frame) << logged.lines->text();
            last = frame->number();
            EXPECT_EQ(frame->size(), cv::Size(160, 120));
        }
        EXPECT_EQ(feed.state().kind, Camera::FeedState::Kind::Open);
        const std::string log = logged.lines->text();
        EXPECT_EQ(TestSupport::occurrences(log, "Camera frame refused: "), 1u) << log;
        EXPECT_NE(log.find("Camera frame refused: " + camera.url() +
                           ": it claims 16000x16000 pixels, more than the budget of 12000000 "
                           "(camera.max-pixels); further ones are counted"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Camera lost"), std::string::npos) << log;
    }
    {
        // A budget below the good frames too: every frame is refused.
        Camera::Settings settings{camera.url()};
        settings.maxPixels = 160 * 120 - 1;
        LoggedFeed logged(settings, 2000ms);
        Camera::Feed& feed = *logged.feed;
        const auto hold = feed.hold();
        ASSERT_TRUE(TestSupport::waitFor([&] { return feed.state().oversized >= 3; }));
        EXPECT_EQ(feed.state().kind, Camera::FeedState::Kind::Lost);
        EXPECT_EQ(feed.state().reason, "frames over the pixel budget");
        EXPECT_FALSE(feed.latest());
        const std::string log = logged.lines->text();
        EXPECT_EQ(TestSupport::occurrences(log, "Camera frame refused: "), 1u) << log;
        EXPECT_EQ(log.find("Camera lost"), std::string::npos) << log;
    }
}

// In a file, a frame over the budget is passed over: the frames after it
// still come, rather than the file starting again at it.
TEST(Feed, AFilesFrameOverTheBudgetIsPassedOver)
{
    TempDir dir;
    std::vector<std::vector<unsigned char>> files(4);
    for (int i = 0; i < 4; ++i)
    {
        if (i == 1)
            files[i] = TestSupport::jpegBomb(16000, 16000);
        else
            cv::imencode(".jpg", TestSupport::testImage(160, 120, i), files[i]);
        std::ofstream(dir / ("frame" + std::to_string(i) + ".jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(files[i].data()), std::streamsize(files[i].size()));
    }
    LoggedFeed logged(dir / "frame%d.jpg");
    Camera::Feed& feed = *logged.feed;
    const auto hold = feed.hold();
    std::set<std::vector<unsigned char>> seen;
    std::uint64_t last = 0;
    for (int i = 0; i < 40 && seen.size() < 3; ++i)
    {
        const Camera::FramePtr frame = feed.next(last, 10s);
        ASSERT_TRUE(frame) << logged.lines->text();
        last = frame->number();
        seen.insert(frame->source());
    }
    EXPECT_EQ(seen.size(), 3u) << "the frames before and after the bomb";
    EXPECT_GE(feed.state().oversized, 1u);
}
