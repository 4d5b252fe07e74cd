#include "tests/support/LogLines.h"
#include "tests/support/Process.h"
#include "tests/support/Remote.h"
#include "tests/support/TempDir.h"
#include "upload/Journal.h"
#include "upload/Uploader.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <random>
#include <unistd.h>

using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::waitFor;
using Timer::FinishedKind;

namespace
{
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream(path, std::ios::binary) << bytes;
}

// The same bytes in both files, without printing them when they differ.
bool sameFiles(const std::string& a, const std::string& b)
{
    return readFile(a) == readFile(b);
}

bool exists(const std::string& path)
{
    return Poco::File(path).exists();
}

// The children of this process whose command line holds word.
int childrenWith(const std::string& word)
{
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr)
    {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile("/proc/" + pid + "/stat");
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && readFile("/proc/" + pid + "/cmdline").find(word) != std::string::npos)
            ++count;
    }
    if (proc)
        ::closedir(proc);
    return count;
}

// An uploader's surroundings: a working folder of its own (the journal
// and the files' paths are relative to it), a remote and a log.
class UploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _previous = Poco::Path::current();
        ASSERT_EQ(::chdir(_work.path().c_str()), 0);
        _logger.setChannel(_lines);
        _logger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    void TearDown() override { ASSERT_EQ(::chdir(_previous.c_str()), 0); }

    Upload::Config config() const
    {
        Upload::Config config;
        config.remote = "cam:up";
        config.rcloneConfig = _remote.configFile();
        config.kinds = {FinishedKind::event, FinishedKind::video, FinishedKind::shot};
        config.journal = _work / ".upload-journal";
        config.firstPause = std::chrono::milliseconds(200);
        config.longestPause = std::chrono::milliseconds(1000);
        return config;
    }
    // The remote's copy of a file given by its path relative to the work.
    std::string remoteFile(const std::string& relative) const { return _remote.folder() + "/up/" + relative; }
    bool settled(const Upload::Uploader& uploader, std::uint64_t copied) const
    {
        const Upload::Uploader::Status status = uploader.status();
        return status.items == 0 && status.copied == copied;
    }

    TempDir _work;
    TestSupport::Remote _remote;
    Poco::AutoPtr<TestSupport::LogLines> _lines = new TestSupport::LogLines;
    Poco::Logger& _logger = Poco::Logger::get("UploadTest");
    std::string _previous;
};
} // namespace

TEST(UploadJournal, KeepsWhatWaitsAcrossReopeningAndIgnoresACutLine)
{
    TempDir dir;
    const std::string path = dir / "journal";
    {
        Upload::Journal journal(path);
        EXPECT_TRUE(journal.waiting().empty());
        journal.add("event", "motion/20160102T030405 - 20160102T030410.avi");
        const auto second = journal.add("shot", "IMG_20160102T030405Z.jpg");
        journal.add("video", "/abs/path with blanks.avi");
        journal.done(second.number);
    }
    // A kill in the middle of an append.
    std::ofstream(path, std::ios::app) << "+ 99 shot IMG_cut";
    Upload::Journal journal(path);
    ASSERT_EQ(journal.waiting().size(), 2u);
    EXPECT_EQ(journal.waiting()[0].kind, "event");
    EXPECT_EQ(journal.waiting()[0].path, "motion/20160102T030405 - 20160102T030410.avi");
    EXPECT_EQ(journal.waiting()[1].path, "/abs/path with blanks.avi");
    // Numbers are never given twice, even those of finished items.
    EXPECT_EQ(journal.add("shot", "x.jpg").number, 4u);
}

TEST(UploadJournal, IsWrittenAnewOnceFinishedItemsPileUp)
{
    TempDir dir;
    const std::string path = dir / "journal";
    {
        Upload::Journal journal(path);
        for (int i = 0; i < 300; ++i)
            journal.done(
                journal.add("picture", "timelapse.pictures/IMG_" + std::to_string(i) + ".jpg").number);
        journal.add("picture", "last.jpg");
        // Bounded: not a line pair for each of the 300.
        EXPECT_LT(Poco::File(path).getSize(), 5000u);
    }
    Upload::Journal journal(path);
    ASSERT_EQ(journal.waiting().size(), 1u);
    EXPECT_EQ(journal.waiting()[0].path, "last.jpg");
    EXPECT_EQ(readFile(path), "+ 301 picture last.jpg\n");
}

TEST(UploadPaths, RelativeToTheWorkingDirectoryBelowTheRemote)
{
    struct Case
    {
        std::string path;
        std::string relative;
    };
    for (const Case& c : std::vector<Case>{
             {"motion/20160102T030405 - 20160102T030410.avi", "motion/20160102T030405 - 20160102T030410.avi"},
             {"./IMG_1.jpg", "IMG_1.jpg"},
             {"/srv/cam/t/.pictures/IMG_1.jpg", "t/.pictures/IMG_1.jpg"},
             {"/srv/camera/IMG_1.jpg", "srv/camera/IMG_1.jpg"}, // not below /srv/cam
             {"/other/IMG_1.jpg", "other/IMG_1.jpg"},
             {"../../../x.jpg", "x.jpg"},
         })
        EXPECT_EQ(Upload::Uploader::remotePath("/srv/cam", c.path), c.relative) << c.path;
    EXPECT_EQ(Upload::Uploader::destination("nas:cameras/garden", "a/b.jpg"), "nas:cameras/garden/a/b.jpg");
    EXPECT_EQ(Upload::Uploader::destination("nas:", "a/b.jpg"), "nas:a/b.jpg");
    EXPECT_EQ(Upload::Uploader::destination("nas:cameras/", "a/b.jpg"), "nas:cameras/a/b.jpg");
}

TEST_F(UploadTest, FilesOfTheKindsChosenArriveWhole)
{
    const std::string clip = "motion/20160102T030405 - 20160102T030410.avi";
    writeFile(_work / clip, randomBytes(700 * 1024, 1));
    writeFile(_work / "IMG_20160102T030405Z.jpg", randomBytes(30 * 1024, 2));
    writeFile(_work / "t.pictures/IMG_20160102T030405Z.jpg", randomBytes(1000, 3));
    Upload::Uploader uploader(config(), _logger);
    uploader.finished(FinishedKind::event, clip);
    uploader.finished(FinishedKind::picture, "t.pictures/IMG_20160102T030405Z.jpg"); // not chosen
    uploader.finished(FinishedKind::shot, _work / "IMG_20160102T030405Z.jpg");       // absolute
    ASSERT_TRUE(waitFor([&] { return settled(uploader, 2); })) << _lines->text();
    EXPECT_TRUE(sameFiles(remoteFile(clip), _work / clip));
    EXPECT_TRUE(sameFiles(remoteFile("IMG_20160102T030405Z.jpg"), _work / "IMG_20160102T030405Z.jpg"));
    EXPECT_FALSE(exists(_remote.folder() + "/up/t.pictures"));
    // Kept where they are.
    EXPECT_TRUE(exists(_work / clip));
    EXPECT_EQ(TestSupport::occurrences(_lines->text(), "Uploaded "), 2u) << _lines->text();
    EXPECT_EQ(readFile(_work / ".upload-journal"),
              "+ 1 event " + clip + "\n+ 2 shot " + (_work / "IMG_20160102T030405Z.jpg") + "\n- 1\n- 2\n");
}

TEST_F(UploadTest, ARemoteThatGoesIsRetriedAndSaidOncePerOutage)
{
    _remote.stop();
    writeFile(_work / "IMG_1.jpg", randomBytes(50 * 1024, 4));
    writeFile(_work / "IMG_2.jpg", randomBytes(50 * 1024, 5));
    Upload::Uploader uploader(config(), _logger);
    uploader.finished(FinishedKind::shot, "IMG_1.jpg");
    uploader.finished(FinishedKind::shot, "IMG_2.jpg");
    // Several tries fail while it is away.
    ASSERT_TRUE(waitFor([&] { return uploader.status().failing; }));
    const Upload::Uploader::Status failing = uploader.status();
    EXPECT_EQ(failing.items, 2u);
    EXPECT_EQ(failing.bytes, 100u * 1024);
    EXPECT_EQ(uploader.waiting(), (std::vector<std::string>{"IMG_1.jpg", "IMG_2.jpg"}));
    EXPECT_NE(failing.lastError.find("rclone failed with status"), std::string::npos) << failing.lastError;
    ::usleep(1500 * 1000);
    _remote.start();
    ASSERT_TRUE(waitFor([&] { return settled(uploader, 2); })) << _lines->text();
    EXPECT_TRUE(sameFiles(remoteFile("IMG_1.jpg"), _work / "IMG_1.jpg"));
    EXPECT_TRUE(sameFiles(remoteFile("IMG_2.jpg"), _work / "IMG_2.jpg"));
    const std::string log = _lines->text();
    EXPECT_EQ(TestSupport::occurrences(log, "Uploads failing"), 1u) << log;
    EXPECT_EQ(TestSupport::occurrences(log, "Uploads work again after "), 1u) << log;
    EXPECT_FALSE(uploader.status().failing);
    // The last error stays for whoever looks later.
    EXPECT_FALSE(uploader.status().lastError.empty());
}

TEST_F(UploadTest, DeleteRemovesOnlyWhatTheRemoteHoldsWhole)
{
    Upload::Config settings = config();
    settings.deleteAfter = true;
    settings.inUse = [](const std::string& path) { return path == "growing.avi"; };
    writeFile(_work / "IMG_1.jpg", randomBytes(200 * 1024, 6));
    writeFile(_work / "growing.avi", randomBytes(10 * 1024, 7));
    const std::string bytes = readFile(_work / "IMG_1.jpg");
    Upload::Uploader uploader(settings, _logger);
    uploader.finished(FinishedKind::shot, "IMG_1.jpg");
    uploader.finished(FinishedKind::video, "growing.avi");
    ASSERT_TRUE(waitFor([&] { return settled(uploader, 2); })) << _lines->text();
    EXPECT_TRUE(readFile(remoteFile("IMG_1.jpg")) == bytes);
    EXPECT_FALSE(exists(_work / "IMG_1.jpg"));
    EXPECT_TRUE(exists(_work / "growing.avi"));
    EXPECT_TRUE(exists(remoteFile("growing.avi")));
}

TEST_F(UploadTest, ACopyThatDiffersAfterwardsKeepsTheLocalFile)
{
    // The remote's copy is changed between the copy and the check, to
    // zeros of the same size: only the hash tells, the file is copied
    // again and removed only then.
    Upload::Config settings = config();
    settings.deleteAfter = true;
    // A shell script in rclone's place, which spoils the remote's copy
    // after the real copy went well.
    const std::string wrapper = _work / "rclone-spoils";
    std::ofstream(wrapper) << "#!/bin/sh\n/usr/bin/rclone \"$@\" || exit $?\n"
                           << "case \"$*\" in *copyto*) [ -e " << (_work / "spoiled") << " ] || { touch "
                           << (_work / "spoiled") << "; head -c 20480 /dev/zero | /usr/bin/rclone --config "
                           << _remote.configFile() << " rcat cam:up/IMG_1.jpg; } ;; esac\n";
    Poco::File(wrapper).setExecutable(true);
    settings.program = wrapper;
    writeFile(_work / "IMG_1.jpg", randomBytes(20 * 1024, 8));
    const std::string bytes = readFile(_work / "IMG_1.jpg");
    Upload::Uploader uploader(settings, _logger);
    uploader.finished(FinishedKind::shot, "IMG_1.jpg");
    ASSERT_TRUE(waitFor([&] { return settled(uploader, 1); })) << _lines->text();
    EXPECT_TRUE(readFile(remoteFile("IMG_1.jpg")) == bytes);
    EXPECT_FALSE(exists(_work / "IMG_1.jpg"));
    EXPECT_NE(_lines->text().find("the remote's copy differs from the local file"), std::string::npos)
        << _lines->text();
}

TEST_F(UploadTest, StopKillsARunningCopyAndTheNextStartDoesItAgain)
{
    Upload::Config settings = config();
    // 2 MB at 64 KiB/s: still running when stopped.
    settings.bandwidth = "64k";
    writeFile(_work / "big.avi", randomBytes(2 * 1024 * 1024, 9));
    {
        Upload::Uploader uploader(settings, _logger);
        uploader.finished(FinishedKind::video, "big.avi");
        ASSERT_TRUE(waitFor([&] { return childrenWith("copyto") == 1; }));
        uploader.stop();
        EXPECT_EQ(childrenWith("copyto"), 0);
        EXPECT_EQ(uploader.status().items, 1u);
    }
    settings.bandwidth.clear();
    Upload::Uploader again(settings, _logger);
    EXPECT_NE(_lines->text().find("Uploads: 1 queued from the journal"), std::string::npos) << _lines->text();
    ASSERT_TRUE(waitFor([&] { return settled(again, 1); })) << _lines->text();
    EXPECT_TRUE(sameFiles(remoteFile("big.avi"), _work / "big.avi"));
}
