#include "timer/LatestVideo.h"

#include "timer/VideoAssembly.h"

#include "tests/support/Demux.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using TestSupport::listDirectory;
using TestSupport::TempDir;

namespace
{
// Pictures one second apart from 2016-01-02 00:00:00, by number.
std::string pictureName(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_20160102T%02d%02d%02dZ.jpg", n / 3600, n / 60 % 60, n % 60);
    return name;
}

std::string stamp(int n)
{
    return pictureName(n).substr(4, 15);
}

// A timelapse's directories: videos in dir, pictures in dir/.pictures.
struct Scene
{
    TempDir dir;
    std::string pictures = dir / ".pictures/";
    std::string prefix = dir.path() + "/";

    Scene() { Poco::File(pictures).createDirectory(); }

    std::string add(int n) { return addSized(n, 64, 48); }
    std::string addSized(int n, int width, int height)
    {
        cv::Mat image(height, width, CV_8UC3);
        cv::randu(image, 0, 256);
        std::vector<unsigned char> bytes;
        cv::imencode(".jpg", image, bytes);
        const std::string path = pictures + pictureName(n);
        // Not synced, as pictures are, which would make thousands slow.
        const std::string temporary = path + ".part";
        std::ofstream(temporary, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        Poco::File(temporary).renameTo(path);
        return path;
    }
    std::vector<std::string> range(int from, int to)
    {
        std::vector<std::string> paths;
        for (int n = from; n <= to; ++n)
            paths.push_back(add(n));
        return paths;
    }
    std::string video(int first, int last) const
    {
        return prefix + stamp(first) + " - " + stamp(last) + ".avi";
    }
    std::vector<std::string> videos() const { return TestSupport::videosIn(dir.path()); }

    Timer::Assembly update(const Timer::LatestOptions& options = {}, std::ostream* warnings = nullptr)
    {
        std::ostringstream none;
        return Timer::updateLatestVideo(pictures, prefix, 5, warnings ? *warnings : none, options);
    }
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::uint64_t bytesOf(const std::vector<std::string>& paths)
{
    std::uint64_t bytes = 0;
    for (const std::string& path : paths)
        bytes += Poco::File(path).getSize();
    return bytes;
}

// What this process has read and written so far, through any system call.
std::pair<std::uint64_t, std::uint64_t> ioCounts()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0, read = 0, written = 0;
    while (io >> key >> value)
    {
        if (key == "rchar:")
            read = value;
        else if (key == "wchar:")
            written = value;
    }
    return {read, written};
}
} // namespace

TEST(LatestVideo, OneVideoGrowsPeriodAfterPeriod)
{
    Scene scene;
    std::vector<std::string> pictures = scene.range(0, 2);
    Timer::Assembly assembly = scene.update();
    EXPECT_FALSE(assembly.grown);
    EXPECT_EQ(assembly.video, scene.video(0, 2));

    for (const auto& [from, to] : {std::pair{3, 4}, std::pair{5, 9}, std::pair{10, 10}})
    {
        pictures = pictures + scene.range(from, to);
        assembly = scene.update();
        EXPECT_TRUE(assembly.grown) << to;
        EXPECT_EQ(assembly.added, to - from + 1);
        EXPECT_EQ(assembly.frames, to + 1);
        EXPECT_EQ(assembly.video, scene.video(0, to));
        EXPECT_EQ(scene.videos(), (std::vector<std::string>{stamp(0) + " - " + stamp(to) + ".avi"}));
        TestSupport::expectVideoHolds(assembly.video, pictures, 5);
    }

    // Nothing new: nothing written, the video stays.
    const std::string before = TestSupport::readFile(assembly.video);
    assembly = scene.update();
    EXPECT_EQ(assembly.added, 0);
    EXPECT_EQ(TestSupport::readFile(assembly.video), before);
}

// Whatever happened to the video since (gone, cut, damaged, renamed,
// replaced), the new one holds what a complete assembly would write, and is
// the only one of its pictures.
TEST(LatestVideo, RebuiltWhenTheVideoIsNoLongerItsOwn)
{
    struct Case
    {
        const char* what;
        std::function<void(Scene&)> change;
        std::vector<int> expected; // the pictures the video then holds
        int first;                 // its first picture
    };
    const auto damage = [](const std::string& video, std::size_t at)
    {
        std::fstream file(video, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.put('\x7f');
    };
    const Case cases[] = {
        {"the video removed", [](Scene& s) { Poco::File(s.video(0, 4)).remove(); }, {0, 1, 2, 3, 4, 5}, 0},
        {"the video cut", [](Scene& s) { ::truncate(s.video(0, 4).c_str(), 40000); }, {0, 1, 2, 3, 4, 5}, 0},
        {"the video's header damaged", [&](Scene& s) { damage(s.video(0, 4), 140); }, {0, 1, 2, 3, 4, 5}, 0},
        {"the video's last index damaged",
         [&](Scene& s)
         {
             const std::string bytes = TestSupport::readFile(s.video(0, 4));
             const auto layout =
                 OdmlAvi::read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
             ASSERT_TRUE(layout);
             damage(s.video(0, 4), layout->segments.back().indexOffset);
         },
         {0, 1, 2, 3, 4, 5},
         0},
        {"the video renamed by hand",
         [](Scene& s) { Poco::File(s.video(0, 4)).renameTo(s.video(0, 3)); },
         {0, 1, 2, 3, 4, 5},
         0},
        {"the video replaced by another",
         [](Scene& s)
         {
             std::ostringstream warnings;
             Timer::assembleVideo(s.pictures, s.prefix, 5, warnings);
         },
         {0, 1, 2, 3, 4, 5},
         0},
    };
    for (const Case& c : cases)
    {
        Scene scene;
        scene.range(0, 2);
        scene.update();
        scene.range(3, 4);
        ASSERT_TRUE(scene.update().grown) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a changed picture has a new time
        c.change(scene);
        scene.add(5);

        const Timer::Assembly assembly = scene.update();
        EXPECT_FALSE(assembly.grown) << c.what;
        EXPECT_EQ(assembly.video, scene.video(c.first, 5)) << c.what;
        std::vector<std::string> expected;
        for (int n : c.expected)
            expected.push_back(scene.pictures + pictureName(n));
        TestSupport::expectVideoHolds(assembly.video, expected, 5);
        // The video renamed by hand now has a later first picture, or a
        // later one covers it.
        std::vector<std::string> videos = scene.videos();
        EXPECT_EQ(std::count_if(videos.begin(), videos.end(),
                                [&](const std::string& v) { return v.rfind(stamp(c.first), 0) == 0; }),
                  1)
            << c.what;
        // And it grows again from there.
        scene.add(6);
        EXPECT_TRUE(scene.update().grown) << c.what;
    }
}

// Pictures that come late or out of order, or change or go after they went
// into the video, never make it be written anew: the video keeps its file
// and its frames, takes the pictures after its end, and says so once.
TEST(LatestVideo, OnlyAppendedToWhenItsPicturesChange)
{
    struct Case
    {
        const char* what;
        std::function<void(Scene&)> change;
        int now; // pictures up to the video's end after the change; it was written from 5
    };
    const auto remove = [](int n)
    { return [n](Scene& s) { Poco::File(s.pictures + pictureName(n)).remove(); }; };
    const Case cases[] = {
        {"a picture removed", remove(4), 4},
        {"the first picture removed", remove(0), 4},
        {"a picture changed", [](Scene& s) { s.add(6); }, 5},
        {"a late picture", [](Scene& s) { s.add(3); }, 6},
        {"two late pictures",
         [](Scene& s)
         {
             s.add(1);
             s.add(7);
         },
         7},
        {"one late, one removed",
         [&](Scene& s)
         {
             s.add(5);
             remove(2)(s);
         },
         5},
    };
    for (const Case& c : cases)
    {
        Scene scene;
        // Even numbers leave room for late pictures between them.
        std::vector<std::string> held;
        for (int n : {0, 2, 4})
            held.push_back(scene.add(n));
        scene.update();
        for (int n : {6, 8})
            held.push_back(scene.add(n));
        ASSERT_TRUE(scene.update().grown) << c.what;
        const std::string old = scene.video(0, 8);
        std::vector<std::string> frames;
        for (const std::string& path : held)
            frames.push_back(TestSupport::readFile(path));
        struct stat before;
        ASSERT_EQ(::stat(old.c_str(), &before), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a changed picture has a new time
        c.change(scene);
        const std::string next = scene.add(10);
        frames.push_back(TestSupport::readFile(next));

        std::ostringstream log;
        Timer::LatestOptions options;
        const auto io = ioCounts();
        Timer::Assembly assembly = scene.update(options, &log);
        const std::uint64_t written = ioCounts().second - io.second;
        EXPECT_TRUE(assembly.grown) << c.what;
        EXPECT_EQ(assembly.added, 1) << c.what;
        EXPECT_EQ(assembly.video, scene.video(0, 10)) << c.what;
        EXPECT_EQ(scene.videos(), (std::vector<std::string>{stamp(0) + " - " + stamp(10) + ".avi"}))
            << c.what;
        struct stat after;
        ASSERT_EQ(::stat(assembly.video.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_LT(written, 2 * frames.back().size() + 4096) << c.what;
        // The old frames as they were, the new one after them, each decoding.
        const TestSupport::Demuxed video = TestSupport::demux(assembly.video);
        ASSERT_EQ(video.packets.size(), frames.size()) << c.what;
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(std::string(video.packets[i].begin(), video.packets[i].end()), frames[i])
                << c.what << i;
        const cv::Mat last = cv::imdecode(video.packets.back(), cv::IMREAD_COLOR);
        const cv::Mat expected = cv::imread(next, cv::IMREAD_COLOR);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(cv::norm(last, expected, cv::NORM_INF), 0) << c.what;
        EXPECT_EQ(log.str(),
                  "Video " + old + " is only appended to: " + std::to_string(c.now) +
                      " pictures up to its end now, 5 when written; late, out-of-order, changed and "
                      "deleted pictures are left out of it\n")
            << c.what;

        // Said once: the next periods, with or without new pictures, are quiet.
        log.str("");
        EXPECT_EQ(scene.update(options, &log).added, 0) << c.what;
        scene.add(12);
        EXPECT_EQ(scene.update(options, &log).added, 1) << c.what;
        EXPECT_EQ(log.str(), "") << c.what;
    }
}

// Links among the pictures and the videos lead anywhere: none is read,
// written or removed, and each is said once.
TEST(LatestVideo, LinksAreNeverFollowed)
{
    Scene scene;
    const std::vector<std::string> pictures = scene.range(0, 2);
    TempDir outside;
    const std::string picture = TestSupport::readFile(pictures[0]);
    std::ofstream(outside / "picture.jpg", std::ios::binary) << picture;
    std::ofstream(outside / "video.avi") << "not to be touched";
    ASSERT_EQ(::symlink((outside / "picture.jpg").c_str(), (scene.pictures + pictureName(3)).c_str()), 0);
    // Named as a video the new one covers, which would be removed.
    ASSERT_EQ(::symlink((outside / "video.avi").c_str(), scene.video(0, 1).c_str()), 0);

    std::ostringstream log;
    const Timer::LatestOptions options;
    const Timer::Assembly assembly = scene.update(options, &log);
    EXPECT_EQ(assembly.video, scene.video(0, 2));
    TestSupport::expectVideoHolds(assembly.video, pictures, 5);
    EXPECT_TRUE(Poco::File(scene.video(0, 1)).isLink());
    EXPECT_EQ(TestSupport::readFile(outside / "video.avi"), "not to be touched");
    EXPECT_EQ(TestSupport::readFile(outside / "picture.jpg"), picture);
    const std::string reason = ": links inside the media folders are not followed\n";
    EXPECT_EQ(log.str(), "Skipped symbolic link " + scene.pictures + pictureName(3) + reason +
                             "Skipped symbolic link " + scene.video(0, 1) + reason);

    log.str("");
    scene.add(4);
    EXPECT_EQ(scene.update(options, &log).added, 1);
    EXPECT_EQ(log.str(), "");
}

TEST(LatestVideo, SkipsPicturesAsAWholeAssemblyDoes)
{
    Scene scene;
    const std::vector<std::string> good = scene.range(0, 2);
    scene.update();
    scene.addSized(3, 32, 24); // another size
    std::ofstream(scene.pictures + pictureName(4)) << "not a JPEG";
    const std::string last = scene.add(5);

    std::ostringstream warnings;
    const Timer::Assembly assembly = scene.update({}, &warnings);
    EXPECT_TRUE(assembly.grown);
    EXPECT_EQ(assembly.added, 1);
    TestSupport::expectVideoHolds(assembly.video, good + std::vector<std::string>{last}, 5);
    EXPECT_EQ(warnings.str(), "Skipped picture " + scene.pictures + pictureName(3) +
                                  ": its size or format differs from the first picture's\n"
                                  "Skipped picture " +
                                  scene.pictures + pictureName(4) + ": not a complete JPEG\n");

    // The same frames as the complete assembly.
    TempDir other;
    std::ostringstream ignored;
    const Timer::Assembly all = Timer::assembleVideo(scene.pictures, other.path() + "/", 5, ignored);
    EXPECT_EQ(all.frames, assembly.frames);
    EXPECT_EQ(TestSupport::demux(all.video).packets, TestSupport::demux(assembly.video).packets);
}

// The cost of a period follows the new pictures, not all of them.
TEST(LatestVideo, APeriodWritesAboutTheNewPicturesOnly)
{
    Scene scene;
    scene.range(0, 1999);
    scene.update();
    const std::vector<std::string> added = scene.range(2000, 2009);

    const auto before = ioCounts();
    const Timer::Assembly assembly = scene.update();
    const auto after = ioCounts();

    ASSERT_TRUE(assembly.grown);
    EXPECT_EQ(assembly.frames, 2010);
    const std::uint64_t newBytes = bytesOf(added);
    const std::uint64_t written = after.second - before.second;
    const std::uint64_t read = after.first - before.first;
    // The frames, their chunk headers and indexes, a few header bytes.
    EXPECT_GE(written, newBytes);
    EXPECT_LT(written, 2 * newBytes + 4096) << "new pictures: " << newBytes;
    // The new pictures, the video's headers and indexes (8 bytes a frame).
    EXPECT_LT(read, 2 * newBytes + 8 * 2010 + 64 * 1024) << "new pictures: " << newBytes;
}

// A kill at any write, sync or rename of a period leaves a complete video,
// and the next period carries on from it: whether the period extends the
// video's segment or adds segments of its own.
TEST(LatestVideo, AKillAtAnyPointOfAnAppendLeavesACompleteVideo)
{
    Scene scene;
    const std::vector<std::string> old = scene.range(0, 2);
    scene.update();
    const std::vector<std::string> added = scene.range(3, 6);
    const std::string before = TestSupport::readFile(scene.video(0, 2));

    for (const std::uint64_t segmentBytes : {std::uint64_t(5000), OdmlAvi::defaultSegmentBytes})
    for (int killAt = 1;; ++killAt)
    {
        SCOPED_TRACE(segmentBytes);
        // Each point from the same start.
        for (const std::string& video : scene.videos())
            Poco::File(scene.dir / video).remove();
        std::ofstream(scene.video(0, 2), std::ios::binary) << before;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            int steps = 0;
            Timer::LatestOptions options;
            options.writer.segmentBytes = segmentBytes; // 5000: a segment a frame
            options.writer.beforeEachWrite = [&]
            {
                if (++steps == killAt)
                    ::raise(SIGKILL);
            };
            try
            {
                scene.update(options);
            }
            catch (...)
            {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << killAt;

        // One video, complete: the old one, or the new one (under the old
        // name when the kill came before the rename).
        const std::vector<std::string> videos = scene.videos();
        ASSERT_EQ(videos.size(), 1u) << killAt;
        const std::string video = scene.dir / videos[0];
        const std::size_t played = TestSupport::demux(video).packets.size();
        EXPECT_TRUE(played == 3 || played == 7) << killAt << ": " << played;
        EXPECT_TRUE(TestSupport::filesMatching(scene.pictures, R"(\..*)").empty()) << killAt;
        if (video == scene.video(0, 6))
            TestSupport::expectVideoHolds(video, old + added, 5);
        else
            EXPECT_EQ(video, scene.video(0, 2)) << killAt;
        std::vector<std::vector<unsigned char>> expected;
        for (const std::string& picture : played == 3 ? old : old + added)
        {
            const std::string bytes = TestSupport::readFile(picture);
            expected.emplace_back(bytes.begin(), bytes.end());
        }
        EXPECT_EQ(TestSupport::demux(video).packets, expected) << killAt;

        const Timer::Assembly assembly = scene.update();
        EXPECT_TRUE(assembly.grown) << killAt;
        EXPECT_EQ(scene.videos(), (std::vector<std::string>{stamp(0) + " - " + stamp(6) + ".avi"})) << killAt;
        TestSupport::expectVideoHolds(scene.video(0, 6), old + added, 5);
        if (!killed)
            break;
        ASSERT_LT(killAt, 200);
    }
}

// Timelapses started from the shell share the picture directory and the
// video directory.
TEST(LatestVideo, TwoTimelapsesOfOneDirectoryAtOnce)
{
    Scene scene;
    std::vector<std::string> pictures = scene.range(0, 2);
    scene.update();
    for (int round = 0; round < 3; ++round)
    {
        pictures = pictures + scene.range(3 + 2 * round, 4 + 2 * round);
        std::thread other([&] { scene.update(); });
        scene.update();
        other.join();
        EXPECT_EQ(scene.videos().size(), 1u);
        TestSupport::expectVideoHolds(scene.video(0, 4 + 2 * round), pictures, 5);
    }
}

TEST(LatestVideo, RefusedRoomWritesNothing)
{
    Scene scene;
    scene.range(0, 2);
    scene.update();
    scene.add(3);
    const std::string before = TestSupport::readFile(scene.video(0, 2));
    Timer::LatestOptions options;
    options.makeRoom = [](std::uint64_t) { return std::string("no room"); };
    try
    {
        scene.update(options);
        ADD_FAILURE() << "wrote without room";
    }
    catch (const Poco::ApplicationException& e)
    {
        EXPECT_EQ(e.message(), "no room");
    }
    EXPECT_EQ(TestSupport::readFile(scene.video(0, 2)), before);
    EXPECT_EQ(listDirectory(scene.dir.path()),
              (std::vector<std::string>{".pictures", stamp(0) + " - " + stamp(2) + ".avi"}));
    EXPECT_TRUE(scene.update().grown);
}

namespace
{
struct Untouched
{
    std::uint64_t written;
    struct timespec modified;
};

struct timespec modifiedOf(const std::string& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mtim;
}

#if defined(__SANITIZE_ADDRESS__)
// UBSan's type checks test whether memory can be read by writing it into a
// pipe, 16 bytes a probe: the process writes that much without touching a
// file. A period that wrote would write kilobytes, and the video's time is
// checked exactly besides.
constexpr std::uint64_t sanitizerWrites = 512;
#else
constexpr std::uint64_t sanitizerWrites = 0;
#endif

// Periods with no new picture (and, with latest, a broken file besides) write
// nothing at all: no byte through any system call, no new time on the video.
void expectIdlePeriodsWriteNothing(const std::function<Timer::Assembly()>& period)
{
    const Timer::Assembly first = period();
    const struct timespec before = modifiedOf(first.video);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a write would show in the time
    const auto io = ioCounts();
    for (int i = 0; i < 3; ++i)
    {
        const Timer::Assembly idle = period();
        EXPECT_EQ(idle.video, first.video);
        EXPECT_EQ(idle.added, 0);
    }
    EXPECT_LE(ioCounts().second - io.second, sanitizerWrites);
    const struct timespec after = modifiedOf(first.video);
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}
} // namespace

TEST(LatestVideo, IdlePeriodsWriteNothingInEitherMode)
{
    {
        SCOPED_TRACE("latest");
        Scene scene;
        scene.range(0, 4);
        scene.update();
        scene.add(5);
        std::ofstream(scene.pictures + pictureName(6)) << "not a JPEG";
        Timer::LatestOptions options;
        std::ostringstream warnings;
        expectIdlePeriodsWriteNothing([&] { return scene.update(options, &warnings); });
        EXPECT_EQ(warnings.str(),
                  "Skipped picture " + scene.pictures + pictureName(6) + ": not a complete JPEG\n");
    }
    {
        SCOPED_TRACE("all");
        Scene scene;
        scene.range(0, 4);
        std::ofstream(scene.pictures + pictureName(5)) << "";
        Timer::BadPictures bad;
        Timer::LastAssembly last;
        std::ostringstream warnings;
        expectIdlePeriodsWriteNothing(
            [&] { return Timer::assembleVideo(scene.pictures, scene.prefix, 5, warnings, &bad, &last); });
        EXPECT_EQ(warnings.str(),
                  "Skipped picture " + scene.pictures + pictureName(5) + ": not a complete JPEG\n");
        // A new picture is a new video again.
        scene.add(6);
        EXPECT_EQ(Timer::assembleVideo(scene.pictures, scene.prefix, 5, warnings, &bad, &last).video,
                  scene.video(0, 6));
    }
}

// Broken files among the pictures (cut short, empty, not a JPEG), old names
// included, are reported once each and force no new video; after a restart,
// which has forgotten them, the video still grows.
TEST(LatestVideo, BrokenPicturesAreReportedOnceAndForceNoNewVideo)
{
    Scene scene;
    std::vector<std::string> good;
    for (int n : {0, 2, 4})
        good.push_back(scene.add(n));
    scene.update();
    const std::string bytes = TestSupport::readFile(good[0]);
    std::ofstream(scene.pictures + pictureName(1), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(scene.pictures + pictureName(3)) << "";
    good.push_back(scene.add(5));
    std::ofstream(scene.pictures + pictureName(6)) << "GIF89a";
    // Named past the pictures still to come, which it must not hide.
    std::ofstream(scene.pictures + pictureName(20)) << "junk";

    Timer::LatestOptions options;
    std::ostringstream warnings;
    Timer::Assembly assembly = scene.update(options, &warnings);
    EXPECT_TRUE(assembly.grown);
    EXPECT_EQ(assembly.added, 1);
    std::string expected;
    for (int n : {1, 3, 6, 20})
        expected += "Skipped picture " + scene.pictures + pictureName(n) + ": not a complete JPEG\n";
    EXPECT_EQ(warnings.str(), expected);

    for (int round = 0; round < 2; ++round)
    {
        // The second round as after a restart.
        if (round == 1)
            options = Timer::LatestOptions();
        warnings.str("");
        good.push_back(scene.add(7 + round));
        assembly = scene.update(options, &warnings);
        EXPECT_TRUE(assembly.grown) << round;
        EXPECT_EQ(assembly.added, 1) << round;
        EXPECT_EQ(warnings.str(), round == 0 ? "" : expected) << round;
        TestSupport::expectVideoHolds(assembly.video, good, 5);
        EXPECT_EQ(scene.videos().size(), 1u);
    }
}

// A video that is no longer the one to grow (here: of another rate) is
// written anew only when the disk holds a second copy; otherwise it is kept as it is, a new video begins
// with the pictures after it, which is said once, and that one grows on.
TEST(LatestVideo, WithoutRoomForASecondCopyTheVideoIsKeptAndANewOneBegins)
{
    Scene scene;
    const std::vector<std::string> old = scene.range(0, 4);
    scene.update();
    const std::string kept = TestSupport::readFile(scene.video(0, 4));
    std::vector<std::string> added = scene.range(5, 6);
    // Another rate: the old video is no longer the one to grow.
    const auto update = [&](const Timer::LatestOptions& options, std::ostream& log)
    { return Timer::updateLatestVideo(scene.pictures, scene.prefix, 10, log, options); };

    Timer::LatestOptions options;
    const std::uint64_t header = 16 * options.writer.capacity + 4096;
    const std::uint64_t limit = header + bytesOf(added) + 2 * 48 + 1000; // the new pictures, not all
    std::vector<std::uint64_t> asked;
    options.makeRoom = [&](std::uint64_t bytes)
    {
        asked.push_back(bytes);
        return bytes > limit ? std::string("no room for ") + std::to_string(bytes) : std::string();
    };
    std::ostringstream log;
    Timer::Assembly assembly = update(options, log);
    EXPECT_FALSE(assembly.grown);
    EXPECT_EQ(assembly.video, scene.video(5, 6));
    TestSupport::expectVideoHolds(assembly.video, added, 10);
    EXPECT_EQ(TestSupport::readFile(scene.video(0, 4)), kept);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(log.str(),
              "Video " + scene.video(0, 4) +
                  " is kept as it is and a new video begins with the next pictures, since writing it "
                  "anew does not fit: no room for " +
                  std::to_string(asked[0]) + "\n");

    log.str("");
    added.push_back(scene.add(7));
    assembly = update(options, log);
    EXPECT_TRUE(assembly.grown);
    EXPECT_EQ(assembly.video, scene.video(5, 7));
    TestSupport::expectVideoHolds(assembly.video, added, 10);
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(scene.videos(), (std::vector<std::string>{stamp(0) + " - " + stamp(4) + ".avi",
                                                        stamp(5) + " - " + stamp(7) + ".avi"}));
}
