#include "timer/Timelapse.h"

#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/Logger.h>
#include <opencv2/videoio.hpp>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

using TestSupport::TempDir;

namespace
{
std::size_t pictureCount(const std::string& dir)
{
    std::size_t count = 0;
    for (const std::string& name : TestSupport::listDirectory(dir))
        count += name.rfind("IMG_", 0) == 0;
    return count;
}

} // namespace

TEST(Timelapse, CreatesItsPictureDirectoryWhenConstructed)
{
    TempDir dir;
    Poco::File(dir / "out").createDirectory();
    Timer::Timelapse timelapse(0, 1000, 1000, dir / "out/", 5, {"test"});
    EXPECT_EQ(timelapse.picPath(), dir / "out/.pictures/");
    EXPECT_TRUE(Poco::File(dir / "out/.pictures").isDirectory());
    // Constructing over an existing directory is fine.
    Timer::Timelapse again(0, 1000, 1000, dir / "out/", 5, {"test"});
}

TEST(Timelapse, PictureDirectoryThatCannotBeCreatedThrows)
{
    TempDir dir;
    std::ofstream(dir / "plain") << "in the way";
    std::ofstream(dir / ".pictures") << "in the way";
    for (const std::string& path : {dir / "plain/", dir / "plain/below/", dir.path() + "/"})
        EXPECT_THROW(Timer::Timelapse(0, 1000, 1000, path, 5, {"test"}), Poco::FileException) << path;
    // Folders that are missing are made, parents and all.
    Timer::Timelapse(0, 1000, 1000, dir / "missing/garden/", 5, {"test"});
    EXPECT_TRUE(Poco::File(dir / "missing/garden/.pictures").isDirectory());
}

TEST(Timelapse, TakesPicturesUntilDestroyed)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    {
        Timer::Timelapse timelapse(0, 300, 60000, dir.path() + "/", 5, {"test"});
        EXPECT_EQ(pictureCount(pictures), 0u) << "nothing before start";
        timelapse.start();
        ASSERT_TRUE(TestSupport::waitFor([&] { return pictureCount(pictures) >= 2; }));
    }
    const std::size_t taken = pictureCount(pictures);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(pictureCount(pictures), taken) << "a picture after destruction";
    for (const std::string& name : TestSupport::listDirectory(pictures))
        EXPECT_EQ(name.rfind("IMG_", 0), 0u) << "left behind: " << name;
}

namespace
{
// A filesystem that is full until told otherwise.
class SwitchedDisk : public Timer::DiskSpace
{
public:
    Space query(const std::string&) override
    {
        ++queries;
        return full ? Space{1000, 1ull << 30} : Space{1ull << 30, 1ull << 30};
    }
    std::atomic<bool> full{true};
    std::atomic<int> queries{0};
};

// A timelapse's storage on such a disk, with what the timelapse writes to
// standard error kept until release().
struct FullDisk
{
    FullDisk() { storage.disk = disk; }
    ~FullDisk() { release(); }
    std::string release()
    {
        if (saved)
            std::cerr.rdbuf(saved);
        saved = nullptr;
        return errors.str();
    }

    const std::shared_ptr<SwitchedDisk> disk = std::make_shared<SwitchedDisk>();
    Timer::Storage storage;
    std::ostringstream errors;
    std::streambuf* saved = std::cerr.rdbuf(errors.rdbuf());
};
} // namespace

TEST(Timelapse, TakesNoPictureWithoutRoomAndGoesOnWhenThereIs)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    FullDisk full;
    const auto& disk = full.disk;
    const Timer::Storage& storage = full.storage;
    {
        Timer::Timelapse timelapse(0, 1000, 600000, dir.path() + "/", 5, {"test"}, storage);
        timelapse.start();
        ASSERT_TRUE(TestSupport::waitFor([&] { return disk->queries >= 2; }));
        EXPECT_EQ(TestSupport::listDirectory(pictures), std::vector<std::string>{})
            << "a picture or a temporary";
        EXPECT_NE(timelapse.progress().lastError.find(" UTC Not enough free space in "), std::string::npos)
            << timelapse.progress().lastError;
        disk->full = false;
        EXPECT_TRUE(TestSupport::waitFor([&] { return pictureCount(pictures) >= 1; }));
        EXPECT_TRUE(TestSupport::waitFor([&] { return timelapse.progress().lastError.empty(); }))
            << "the error stays once pictures are taken again";
    }
    const std::string errors = full.release();
    EXPECT_NE(errors.find("Not enough free space in " + pictures + "/ (filesystem /"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("): 1000 B left, 51.2 MB kept free, "), std::string::npos) << errors;
}

// A timelapse of hourly videos waits hours for its second picture: that is
// said once, not at every period.
TEST(Timelapse, WaitingForTheSecondPictureIsOneLine)
{
    TempDir dir;
    FullDisk roomy;
    roomy.disk->full = false;
    Timer::Timelapse timelapse(0, 1000, 600000, dir.path() + "/", 5, {"test"}, roomy.storage);
    for (int i = 0; i < 3; ++i)
        timelapse.createTimelapse();
    EXPECT_TRUE(timelapse.progress().waitingForPictures);
    TestSupport::writePictures(timelapse.picPath(), TestSupport::testImage(64, 48, 1), 2);
    timelapse.createTimelapse();
    const Timer::Timelapse::Progress made = timelapse.progress();
    EXPECT_FALSE(made.waitingForPictures);
    EXPECT_EQ(made.videos, 1);
    EXPECT_EQ(made.lastError, "");
    const std::string log = roomy.release();
    const std::string line = "Less than 2 pictures in directory!";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// A full card at a picture a second must not fill the log: one line when
// the refusals start, one with their number when room comes back, for the
// pictures and for the videos alike.
TEST(Timelapse, AFullDiskIsOneLineAndACountWhenRoomComesBack)
{
    TempDir dir;
    FullDisk full;
    const auto& disk = full.disk;
    Timer::Timelapse timelapse(0, 1000, 600000, dir.path() + "/", 5, {"test"}, full.storage);
    timelapse.setLabel("Timelapse 7");
    TestSupport::writePictures(timelapse.picPath(), TestSupport::testImage(64, 48, 1), 2);
    for (int i = 0; i < 3; ++i)
    {
        timelapse.snapPicture();
        timelapse.createTimelapse();
    }
    const Timer::Timelapse::Progress refused = timelapse.progress();
    disk->full = false;
    timelapse.createTimelapse();
    const std::string afterVideo = timelapse.progress().lastError;
    timelapse.snapPicture();
    const Timer::Timelapse::Progress resumed = timelapse.progress();

    const std::string log = full.release();
    const auto count = [&](const std::string& text)
    {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Not enough free space in " + timelapse.picPath() + " (filesystem /"), 1) << log;
    EXPECT_EQ(count("Not enough free space in " + dir.path() + "/ (filesystem /"), 1) << log;
    EXPECT_EQ(count(" UTC Timelapse 7: 3 videos not saved for lack of space\n"), 1) << log;
    EXPECT_EQ(count(" UTC Timelapse 7: 3 pictures not saved for lack of space\n"), 1) << log;

    EXPECT_EQ(refused.failed, 3);
    EXPECT_EQ(refused.taken, 0);
    EXPECT_NE(refused.lastError.find(" UTC Not enough free space in "), std::string::npos)
        << refused.lastError;
    EXPECT_NE(afterVideo.find(" UTC Not enough free space in "), std::string::npos)
        << "a video made while pictures are refused hides their refusal: " << afterVideo;
    EXPECT_EQ(resumed.videos, 1);
    EXPECT_EQ(resumed.taken, 1);
    EXPECT_EQ(resumed.lastError, "");
}

namespace
{
// A filesystem whose answer before one picture comes late, as a card that
// stalls would.
class StallingDisk : public Timer::DiskSpace
{
public:
    Space query(const std::string& dir) override
    {
        if (dir.find(".pictures") != std::string::npos)
        {
            if (++pictureQueries == stallAt)
                std::this_thread::sleep_for(stall);
        }
        else if (++videoQueries == 1 && videoStall.count() > 0)
        {
            // The first video takes long.
            picturesBeforeVideo = pictureQueries.load();
            std::this_thread::sleep_for(videoStall);
            picturesDuringVideo = pictureQueries - picturesBeforeVideo;
        }
        return Space{1ull << 30, 1ull << 30};
    }
    std::atomic<int> pictureQueries{0};
    std::atomic<int> videoQueries{0};
    int stallAt = 0;
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds videoStall{0};
    std::atomic<int> picturesBeforeVideo{0};
    std::atomic<int> picturesDuringVideo{-1};
};

std::shared_ptr<Camera::Feed> testFeed()
{
    return std::make_shared<Camera::Feed>(Camera::Settings{"test"}, std::chrono::milliseconds(5000),
                                          Poco::Logger::get("TimelapseTest"));
}

std::int64_t secondOf(const std::string& name)
{
    // IMG_20160102T030405Z.jpg: the seconds of the day are enough here.
    const int h = std::stoi(name.substr(13, 2)), m = std::stoi(name.substr(15, 2)),
              s = std::stoi(name.substr(17, 2));
    return h * 3600 + m * 60 + s;
}
} // namespace

// Picture k is due at the first one's time plus k periods: a picture that
// stalls makes the ones whose time passed meanwhile skipped, never bunched,
// and the next keep the grid, each in a second of its own.
TEST(Timelapse, KeepsItsGridAndSkipsWhatAStallMadeLate)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    const auto disk = std::make_shared<StallingDisk>();
    disk->stallAt = 3;
    disk->stall = std::chrono::milliseconds(2500);
    Timer::Storage storage;
    storage.disk = disk;
    Timer::Timelapse timelapse(0, 1000, 3600000, dir.path() + "/", 5, testFeed(), true, storage);
    timelapse.start();
    ASSERT_TRUE(TestSupport::waitFor([&] { return disk->pictureQueries >= 9; }));
    timelapse.stop();
    const Timer::Timelapse::Progress progress = timelapse.progress();
    EXPECT_GE(progress.skipped, 2) << "the pictures whose time passed in the stall";
    EXPECT_EQ(progress.failed, 0);

    std::vector<std::string> names;
    for (const std::string& name : TestSupport::listDirectory(pictures))
        if (name.rfind("IMG_", 0) == 0)
            names.push_back(name);
    ASSERT_EQ(static_cast<int>(names.size()), progress.taken);
    ASSERT_GE(names.size(), 5u);
    // Skipped, not bunched: no second holds two, and after the stall the
    // pictures are a second apart again.
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_GT(secondOf(names[i]), secondOf(names[i - 1])) << names[i];
    const std::size_t last = names.size() - 1;
    EXPECT_EQ(secondOf(names[last]) - secondOf(names[last - 1]), 1) << names[last];
    const std::int64_t covered = secondOf(names[last]) - secondOf(names[0]) + 1;
    EXPECT_NEAR(covered, progress.taken + progress.skipped, 1) << "every due picture is taken or skipped";
}

// Pictures never wait for a video: while one takes long, they keep coming.
TEST(Timelapse, PicturesGoOnWhileAVideoTakesLong)
{
    TempDir dir;
    const auto disk = std::make_shared<StallingDisk>();
    disk->videoStall = std::chrono::milliseconds(4000);
    Timer::Storage storage;
    storage.disk = disk;
    Timer::Timelapse timelapse(0, 1000, 2500, dir.path() + "/", 5, testFeed(), true, storage);
    timelapse.start();
    ASSERT_TRUE(TestSupport::waitFor([&] { return disk->picturesDuringVideo >= 0; }));
    EXPECT_GE(disk->picturesDuringVideo, 3) << "pictures in the 4 s the first video took";
    timelapse.stop(true);
    EXPECT_EQ(timelapse.progress().lastError, "");
    TestSupport::expectVideosCoverPictures(dir.path(), dir / ".pictures", 5.0);
}

// Stopping one timelapse puts the pictures since its last video into one
// more; the end of the program (no last video) leaves them as they are.
TEST(Timelapse, StopMakesTheLastVideoWhenPicturesCame)
{
    for (const bool lastVideo : {true, false})
    {
        TempDir dir;
        Timer::Timelapse timelapse(0, 1000, 3600000, dir.path() + "/", 5, testFeed(), true);
        timelapse.start();
        // The first video, at the start, finds too few pictures.
        ASSERT_TRUE(TestSupport::waitFor([&] { return timelapse.progress().taken >= 3; }));
        EXPECT_TRUE(timelapse.progress().waitingForPictures);
        EXPECT_EQ(timelapse.progress().lastError, "") << "waiting is no error";
        timelapse.stop(lastVideo);
        const std::vector<std::string> videos = TestSupport::videosIn(dir.path());
        EXPECT_EQ(videos.size(), lastVideo ? 1u : 0u) << lastVideo;
        if (lastVideo)
        {
            EXPECT_EQ(timelapse.progress().videos, 1);
            TestSupport::expectVideosCoverPictures(dir.path(), dir / ".pictures", 5.0);
            cv::VideoCapture video(dir / videos.front());
            EXPECT_EQ(static_cast<int>(video.get(cv::CAP_PROP_FRAME_COUNT)), timelapse.progress().taken);
        }
    }
}

namespace
{
// Keeps what a timelapse tells of its files.
class FinishedRecorder : public Timer::FinishedFiles
{
public:
    void finished(Timer::FinishedKind kind, const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        (kind == Timer::FinishedKind::video ? _videos : _pictures).push_back(path);
        EXPECT_TRUE(Poco::File(path).exists()) << path;
    }
    std::vector<std::string> videos() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _videos;
    }
    std::vector<std::string> pictures() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _pictures;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _videos;
    std::vector<std::string> _pictures;
};
} // namespace

// Each video written anew is told once, when written: a period that finds
// the same pictures tells nothing again.
TEST(Timelapse, TellsOfEachNewVideoOnce)
{
    TempDir dir;
    const auto recorder = std::make_shared<FinishedRecorder>();
    Timer::Storage storage;
    storage.finished = recorder;
    Timer::Timelapse timelapse(0, 1000, 600000, dir.path() + "/", 5, {"test"}, storage);
    const cv::Mat image = TestSupport::testImage(64, 48, 1);
    TestSupport::writePictures(timelapse.picPath(), image, 2);
    timelapse.createTimelapse();
    timelapse.createTimelapse();
    TestSupport::writePictures(timelapse.picPath(), image, 3);
    timelapse.createTimelapse();
    EXPECT_EQ(recorder->videos(), (std::vector<std::string>{dir / "20160102T030405 - 20160102T030406.avi",
                                                            dir / "20160102T030405 - 20160102T030407.avi"}));
    EXPECT_TRUE(recorder->pictures().empty()) << "planted pictures are not the timelapse's";
}

// Pictures are told as they are saved; a growing video only once it grows
// no more, when the timelapse stops, under its last name.
TEST(Timelapse, TellsOfPicturesAsTakenAndOfTheGrowingVideoAtTheEnd)
{
    TempDir dir;
    const auto recorder = std::make_shared<FinishedRecorder>();
    Timer::Storage storage;
    storage.videos = Timer::Videos::latest;
    storage.finished = recorder;
    Timer::Timelapse timelapse(0, 1000, 1500, dir.path() + "/", 5, {"test"}, storage);
    timelapse.start();
    ASSERT_TRUE(TestSupport::waitFor([&] { return timelapse.progress().videos >= 2; }));
    EXPECT_TRUE(recorder->videos().empty());
    timelapse.stop(true);
    const Timer::Timelapse::Progress progress = timelapse.progress();
    EXPECT_EQ(recorder->videos(), std::vector<std::string>{progress.lastVideo});
    EXPECT_EQ(recorder->pictures().size(), static_cast<std::size_t>(progress.taken));
    EXPECT_EQ(recorder->pictures().size(), pictureCount(timelapse.picPath()));
}
