#include "core/Retention.h"

#include "media/MjpegAviWriter.h"
#include "tests/support/LogLines.h"
#include "tests/support/Pictures.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"
#include "timer/MotionWatch.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::TempDir;

namespace
{
// Sanitizers and emulation run the same steps many times slower.
#if defined(LUMIVEX_SLOW_RUN) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int backlogEvents = 5000;
#else
constexpr int backlogEvents = 50000; // 100,000 files
#endif

// "20160102T030405" of days (and seconds) before the test began. One fixed
// moment, so that names made a second apart under emulation still line up
// with the span a video's name gives them.
std::string stampAgo(double days, int seconds = 0)
{
    static const Poco::Timestamp now;
    return Poco::DateTimeFormatter::format(now - static_cast<Poco::Timestamp::TimeDiff>(days * 86400e6) +
                                               Poco::Timespan(seconds, 0),
                                           "%Y%m%dT%H%M%S");
}

void plant(const std::string& path, std::size_t bytes)
{
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string clipName(const std::string& first, const std::string& last)
{
    return first + " - " + last + ".avi";
}

// A motion event as the watch names it: the clip of its first and last
// motion, and its picture of a moment in between.
struct PlantedEvent
{
    std::string clip;
    std::string picture;
};
PlantedEvent plantEvent(const std::string& dir, double daysAgo, std::size_t bytes = 1000)
{
    const std::string first = stampAgo(daysAgo);
    PlantedEvent event{clipName(first, stampAgo(daysAgo, 6)), "IMG_" + stampAgo(daysAgo, 3) + "Z.jpg"};
    plant(dir + event.clip, bytes);
    plant(dir + event.picture, bytes / 10);
    return event;
}

struct Fixture
{
    Fixture() : logger(Poco::Logger::get("RetentionTest"))
    {
        logger.setChannel(log);
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
        config.motionPath = dir.path() + "/motion/";
        config.timelapsePath = dir.path() + "/timelapses/";
        config.shotPath = dir.path() + "/";
        Poco::File(config.motionPath).createDirectories();
        Poco::File(config.timelapsePath).createDirectories();
    }
    Retention make(Retention::Busy busy = {})
    {
        return Retention(config, logger, [busy] { return busy; });
    }
    TempDir dir;
    Poco::AutoPtr<TestSupport::LogLines> log{new TestSupport::LogLines};
    Poco::Logger& logger;
    Retention::Config config;
};

std::vector<unsigned char> jpegOf(int seed)
{
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", TestSupport::testImage(64, 48, seed), jpeg);
    return jpeg;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
} // namespace

// Motion events go whole, clip and picture together, oldest first: by age,
// then by the bytes of all events; a kept event, and the one that may be
// running, stay whatever the limits say.
TEST(Retention, MotionEventsGoWholeByAgeAndBySize)
{
    Fixture f;
    const std::string dir = f.config.motionPath;
    const PlantedEvent oldest = plantEvent(dir, 10);
    const PlantedEvent kept = plantEvent(dir, 9);
    const PlantedEvent older = plantEvent(dir, 8);
    const PlantedEvent recent = plantEvent(dir, 2);
    const PlantedEvent newest = plantEvent(dir, 1);
    const std::string lonePicture = "IMG_" + stampAgo(7) + "Z.jpg"; // its clip was never written
    plant(dir + lonePicture, 100);
    Retention::keep(dir + kept.picture);

    f.config.motionKeepDays = 5;
    {
        Retention retention = f.make();
        const Retention::Sweep sweep = retention.sweep();
        EXPECT_EQ(sweep.removed, 3u) << f.log->text();
        EXPECT_EQ(sweep.freed, 2 * 1100u + 100u);
        const Retention::Status status = retention.status();
        EXPECT_EQ(status.motion.items, 3u);
        EXPECT_EQ(status.motion.keptBytes, 1100u);
        EXPECT_EQ(status.motion.removedDay, 2 * 1100u + 100u);
        EXPECT_EQ(status.motion.oldest, kept.clip);
    }
    for (const PlantedEvent& event : {oldest, older})
    {
        EXPECT_FALSE(exists(dir + event.clip));
        EXPECT_FALSE(exists(dir + event.picture));
        EXPECT_NE(f.log->text().find("Retention removed motion event " + dir + event.clip + ", " + dir +
                                     event.picture + " (1.1 KB freed): older than 5 days (motion.keep-days)"),
                  std::string::npos)
            << f.log->text();
    }
    EXPECT_FALSE(exists(dir + lonePicture));
    for (const PlantedEvent& event : {kept, recent, newest})
        EXPECT_TRUE(exists(dir + event.clip) && exists(dir + event.picture)) << event.clip;
    EXPECT_EQ(occurrences(f.log->text(), "Retention removed motion event "), 3u);
    EXPECT_EQ(occurrences(f.log->text(), "Retention sweep: 3 items removed, 2.2 KB freed"), 1u)
        << f.log->text();

    // Room for one event besides the kept one; the newest may be running.
    f.config.motionKeepDays.reset();
    f.config.motionKeepSize = Timer::MinFree{0, 1};
    Retention::Busy busy;
    busy.eventsAfter = recent.clip.substr(18, 15);
    f.make(busy).sweep();
    EXPECT_FALSE(exists(dir + recent.clip));
    EXPECT_TRUE(exists(dir + newest.clip) && exists(dir + newest.picture));
    EXPECT_TRUE(exists(dir + kept.clip) && exists(dir + kept.picture));
    EXPECT_NE(f.log->text().find("over 1 B (motion.keep-size)"), std::string::npos) << f.log->text();

    // A copy off the board still queued keeps its event from retention;
    // loop recording takes it when the watch needs the room, and says so.
    Retention::Busy uploading;
    uploading.queued = {dir + newest.picture};
    f.make(uploading).sweep();
    EXPECT_TRUE(exists(dir + newest.clip) && exists(dir + newest.picture));
    Retention loop = f.make();
    loop.queuedCopies([&] { return std::vector<std::string>{dir + newest.clip}; });
    EXPECT_TRUE(loop.makeRoomForMotion("", [&] { return !exists(dir + newest.clip); }));
    EXPECT_TRUE(exists(dir + kept.clip));
    EXPECT_NE(f.log->text().find("to make room for the motion watch, although its copy off the board was "
                                 "still queued"),
              std::string::npos)
        << f.log->text();
}

// A timelapse picture goes by age only when a video beside it holds its
// very bytes; one that no video holds, one whose frame differs and a kept
// one stay.
TEST(Retention, TimelapsePicturesGoOnlyWhenAVideoHoldsThem)
{
    Fixture f;
    const std::string videos = f.config.timelapsePath;
    const std::string pictures = videos + ".pictures/";
    Poco::File(pictures).createDirectories();
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> jpegs;
    for (int i = 0; i < 5; ++i)
    {
        names.push_back("IMG_" + stampAgo(10, i) + "Z.jpg");
        jpegs.push_back(jpegOf(i));
        writeFile(pictures + names.back(), jpegs.back());
    }
    const std::string recent = "IMG_" + stampAgo(0) + "Z.jpg";
    writeFile(pictures + recent, jpegOf(9));
    {
        // Pictures 0 to 3 by name, but picture 2 changed after it went in.
        MjpegAviWriter writer(videos + clipName(stampAgo(10, 0), stampAgo(10, 3)), 10, 64, 48);
        for (int i : {0, 1, 3})
            writer.write(jpegs[i].data(), jpegs[i].size());
        const std::vector<unsigned char> other = jpegOf(20);
        writer.write(other.data(), other.size());
        writer.finish();
    }
    Retention::keep(pictures + names[1]);

    f.config.timelapseKeepPicturesDays = 1;
    Retention retention = f.make();
    retention.sweep();
    EXPECT_FALSE(exists(pictures + names[0])) << f.log->text();
    EXPECT_FALSE(exists(pictures + names[3]));
    for (const std::string& name : {names[1], names[2], names[4], recent})
        EXPECT_TRUE(exists(pictures + name)) << name;
    EXPECT_EQ(occurrences(f.log->text(), "Retention removed timelapse picture "), 2u) << f.log->text();
    EXPECT_NE(f.log->text().find("Retention removed timelapse picture " + pictures + names[0]),
              std::string::npos);
    EXPECT_EQ(retention.status().timelapsePictures.items, 4u);
    EXPECT_EQ(retention.status().timelapsePictures.oldest, names[1]);
}

// Timelapse folders go whole, oldest first, by the age of their newest item
// and by their bytes; never a running one, one holding a kept item nor one
// whose copy off the board is still queued, and a link inside is removed,
// never followed.
TEST(Retention, TimelapseFoldersGoWholeOldestFirst)
{
    Fixture f;
    const std::string root = f.config.timelapsePath;
    const auto folder = [&](double daysAgo, const std::string& label)
    {
        const std::string dir = root + stampAgo(daysAgo) + "Z-" + label + "/";
        Poco::File(dir + ".pictures").createDirectories();
        plant(dir + ".pictures/IMG_" + stampAgo(daysAgo, 60) + "Z.jpg", 3000);
        plant(dir + clipName(stampAgo(daysAgo, 60), stampAgo(daysAgo, 60)), 5000);
        return dir;
    };
    const std::string oldest = folder(20, "oldest");
    const std::string kept = folder(19, "kept");
    const std::string running = folder(18, "running");
    const std::string copying = folder(16, "copying");
    const std::string older = folder(10, "older");
    const std::string recent = folder(2, "recent");
    const std::string newest = folder(1, "newest");
    Retention::keep(kept + clipName(stampAgo(19, 60), stampAgo(19, 60)));
    const std::string outside = f.dir / "outside.jpg";
    plant(outside, 10);
    ASSERT_EQ(::symlink(outside.c_str(), (oldest + ".pictures/IMG_" + stampAgo(20) + "Z.jpg").c_str()), 0);
    // The page's thumbnails of its pictures go with it.
    Poco::File(oldest + ".pictures/.thumbnails").createDirectories();
    plant(oldest + ".pictures/.thumbnails/160-IMG_" + stampAgo(20, 60) + "Z.jpg", 10);

    Retention::Busy busy;
    busy.pictureDirs = {running + ".pictures/"};
    busy.queued = {copying + clipName(stampAgo(16, 60), stampAgo(16, 60))};
    f.config.timelapseKeepDays = 15;
    f.config.timelapseKeepSize = Timer::MinFree{0, 4 * 8000 + 1};
    Retention retention = f.make(busy);
    retention.sweep();
    // By age the oldest; by size then the older, since the running and the
    // copying ones count but stay.
    for (const std::string& gone : {oldest, older})
        EXPECT_FALSE(exists(gone)) << gone << "\n" << f.log->text();
    for (const std::string& stays : {kept, running, copying, recent, newest})
        EXPECT_TRUE(exists(stays + ".pictures")) << stays;
    EXPECT_TRUE(exists(outside));
    EXPECT_NE(f.log->text().find("Retention removed timelapse folder " + oldest +
                                 " (7.8 KB freed): older than 15 days"),
              std::string::npos)
        << f.log->text();
    EXPECT_NE(f.log->text().find("Retention removed timelapse folder " + older +
                                 " (7.8 KB freed): over 31.3 KB (timelapse.keep-size)"),
              std::string::npos)
        << f.log->text();
    const Retention::Status status = retention.status();
    EXPECT_EQ(status.timelapseFolders.items, 5u);
    EXPECT_EQ(status.timelapseFolders.keptBytes, 8000u);
    EXPECT_EQ(status.timelapseFolders.oldest, kept.substr(root.size(), kept.size() - root.size() - 1));
}

// Films count with their timelapse folder and go with it; a folder that a
// film is being made of or into stays whatever its age, and so does the
// film's hidden temporary.
TEST(Retention, FilmsGoWithTheirFolderUnlessOneIsBeingMade)
{
    Fixture f;
    const std::string root = f.config.timelapsePath;
    const auto folder = [&](double daysAgo, const std::string& label)
    {
        const std::string dir = root + stampAgo(daysAgo) + "Z-" + label + "/";
        Poco::File(dir + ".pictures").createDirectories();
        plant(dir + ".pictures/IMG_" + stampAgo(daysAgo, 60) + "Z.jpg", 3000);
        plant(dir + stampAgo(daysAgo).substr(0, 8) + ".mp4", 5000);
        plant(dir + stampAgo(daysAgo) + "_" + stampAgo(daysAgo, 60) + ".mp4", 2000);
        return dir;
    };
    const std::string old = folder(20, "old");
    const std::string rendering = folder(19, "rendering");
    const std::string recent = folder(1, "recent");
    const std::string temporary = rendering + "." + stampAgo(19).substr(0, 8) + ".mp4.tmp";
    plant(temporary, 700);
    Retention::Busy busy;
    busy.rendering = {rendering};
    f.config.timelapseKeepDays = 15;
    Retention retention = f.make(busy);
    retention.sweep();
    EXPECT_FALSE(exists(old)) << f.log->text();
    EXPECT_NE(f.log->text().find("Retention removed timelapse folder " + old + " (9.8 KB freed)"),
              std::string::npos)
        << f.log->text();
    EXPECT_TRUE(exists(temporary));
    EXPECT_TRUE(exists(recent));
    EXPECT_EQ(retention.status().timelapseFolders.bytes, 2u * 10000);
}

// Shots go by age; a kept one stays.
TEST(Retention, ShotsGoByAge)
{
    Fixture f;
    const std::string dir = f.config.shotPath;
    const std::string old = "IMG_" + stampAgo(40) + "Z.jpg";
    const std::string kept = "IMG_" + stampAgo(39) + "Z.jpg";
    const std::string recent = "IMG_" + stampAgo(1) + "Z.jpg";
    for (const std::string& name : {old, kept, recent})
        plant(dir + name, 500);
    Retention::keep(dir + kept);
    f.config.pictureKeepDays = 30;
    f.make().sweep();
    EXPECT_FALSE(exists(dir + old));
    EXPECT_TRUE(exists(dir + kept));
    EXPECT_TRUE(exists(dir + recent));
    EXPECT_NE(
        f.log->text().find("Retention removed shot " + dir + old + " (500 B freed): older than 30 days"),
        std::string::npos)
        << f.log->text();
}

// A limit lowered on a card full of events: each sweep removes its bounded
// share, oldest first, says that more is left, and the sweeps that follow
// clear the rest.
TEST(Retention, ALoweredLimitClearsItsBacklogOverSweeps)
{
    Fixture f;
    const std::string dir = f.config.motionPath;
    std::string newest;
    for (int i = 0; i < backlogEvents; ++i)
    {
        newest = stampAgo(1, -3 * backlogEvents + 3 * i);
        plant(dir + clipName(newest, newest), 10);
        plant(dir + "IMG_" + newest + "Z.jpg", 10);
    }
    constexpr int keep = 100;
    f.config.motionKeepSize = Timer::MinFree{0, keep * 20};
    f.config.maxRemovals = static_cast<std::size_t>(backlogEvents) / 3;
    Retention retention = f.make();
    int sweeps = 0;
    std::size_t removed = 0;
    for (Retention::Sweep sweep = retention.sweep(); sweep.removed > 0 && sweeps < 10;
         sweep = retention.sweep())
    {
        ++sweeps;
        removed += sweep.removed;
        EXPECT_LE(sweep.removed, f.config.maxRemovals);
        EXPECT_EQ(sweep.backlog, removed < static_cast<std::size_t>(backlogEvents - keep));
    }
    EXPECT_EQ(sweeps, 3);
    EXPECT_EQ(removed, static_cast<std::size_t>(backlogEvents - keep));
    EXPECT_EQ(TestSupport::filesMatching(dir, ".*").size(), 2u * keep);
    EXPECT_EQ(occurrences(f.log->text(), "continued at the next"), 2u);
    // The newest stay.
    EXPECT_TRUE(exists(dir + clipName(newest, newest)));
}

using TestSupport::SmallDisk;

// Loop recording: a watch on a moving scene whose disk holds a few events
// keeps every new event whole, picture and clip, and makes room by removing
// the oldest, a line each; without it the clips are cut short. It leaves the
// space kept free to spare once more, so that another writer on the card (a
// timelapse, which makes no room of its own) is not refused between the
// watch's writes.
TEST(Retention, LoopRecordingKeepsEveryNewEventWhole)
{
    for (const bool loop : {true, false})
    {
        Fixture f;
        const cv::Mat base = TestSupport::stillScene(1);
        cv::RNG rng(5);
        const std::uint64_t frame =
            Camera::Frame(TestSupport::noisyShot(base, rng, 3, 50), Poco::Timestamp(), 1, 0).jpeg().size();
        // Events of about 12 frames; room for about three besides what the
        // clip's writer may hold and the space kept free twice.
        const auto disk = std::make_shared<SmallDisk>(f.config.motionPath,
                                                      40 * frame + MjpegAviWriter::bufferSize + 45 * frame);
        f.config.motionLoop = loop;
        // Sweeping beside the watch all the while.
        f.config.period = std::chrono::milliseconds(20);
        Retention retention = f.make();
        retention.start();
        Timer::MotionConfig config;
        config.path = f.config.motionPath;
        config.pre = 0.4;
        config.post = 0.4;
        config.gap = 1;
        config.minFree = Timer::MinFree{0, 20 * frame};
        config.disk = disk;
        config.makeRoom = [&retention](const std::string& from, const std::function<bool()>& fits)
        { return retention.makeRoomForMotion(from, fits); };
        constexpr int events = 8;
        int complete = 0;
        int refused = 0; // pictures of another writer
        Timer::StorageGuard other(*config.minFree, disk, std::cerr);
        {
            Timer::MotionWatch watch(config, f.logger);
            const Poco::Timestamp origin = Poco::DateTime(2016, 1, 2, 3, 4, 5).timestamp();
            int n = 0;
            const auto push = [&](const cv::Mat& image)
            {
                watch.push(
                    std::make_shared<Camera::Frame>(image, origin + Poco::Timespan(n * 200000), n + 1, 0));
                ++n;
            };
            for (int event = 0; event < events; ++event)
            {
                for (int i = 0; i < 10; ++i)
                    push(TestSupport::noisyShot(base, rng, 3));
                for (int x = 20; x < 260; x += 30) // 8 frames with motion
                    push(TestSupport::noisyShot(base, rng, 3, x));
                for (int i = 0; i < 10; ++i)
                    push(TestSupport::noisyShot(base, rng, 3));
                const Timer::MotionWatch::Summary summary = watch.summary();
                ASSERT_EQ(summary.events, event + 1) << f.log->text();
                const Timer::MotionWatch::Event& last = *summary.last;
                complete += last.error.empty() && !last.picture.empty() && exists(last.picture) &&
                            !last.clip.empty() && last.clipFrames >= 8;
                refused += !other.fits(f.config.motionPath, 10 * frame);
            }
        }
        const std::string log = f.log->text();
        const std::size_t clips = TestSupport::filesMatching(f.config.motionPath, R"(.* - .*\.avi)").size();
        const std::size_t pictures = TestSupport::filesMatching(f.config.motionPath, R"(IMG_.*\.jpg)").size();
        if (loop)
        {
            EXPECT_EQ(complete, events) << log;
            EXPECT_EQ(refused, 0);
            EXPECT_EQ(occurrences(log, "Motion clip closed"), 0u) << log;
            EXPECT_LT(clips, static_cast<std::size_t>(events));
            EXPECT_EQ(clips, pictures);
            EXPECT_EQ(occurrences(log, "Loop recording removed motion event "), events - clips) << log;
            EXPECT_NE(log.find("freed): to make room for the motion watch"), std::string::npos);
        }
        else
        {
            EXPECT_LT(complete, events) << log;
            EXPECT_GT(occurrences(log, "Motion clip closed"), 0u) << log;
            EXPECT_EQ(occurrences(log, "Loop recording removed"), 0u);
        }
    }
}
