/*
 * Checks how room is made for a write on a simulated disk of 10000 bytes, and how the space to
 * keep free is worked out and printed. Each case fills a fresh folder with the same files and asks
 * for a different size. Returned value, log, remaining files and refusal text must then agree.
 */
#include "timer/StorageGuard.h"

#include "tests/support/SmallDisk.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using TestSupport::listDirectory;
using TestSupport::TempDir;

namespace
{
void writeBytes(const std::string& path, std::size_t size)
{
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // space is measured.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// One hour apart and ascending, so a video's name shows which span of time it covers.
const std::string a = "20160102T000000";
const std::string b = "20160102T010000";
const std::string c = "20160102T020000";
const std::string d = "20160102T030000";

std::string video(const std::string& first, const std::string& last)
{
    return first + " - " + last + ".avi";
}
} // namespace

TEST(StorageGuard, RemovesSupersededVideosOldestFirstThenRefuses)
{
    struct Case
    {
        const char* what;
        std::uint64_t bytes; // to be written
        bool allowed;
        std::vector<std::string> removed;
    };
    // 10000 bytes in all, 1000 kept free; 6500 used below.
    const Case cases[] = {
        {"room enough", 2000, true, {}},
        {"one removal frees enough", 3000, true, {video(a, b)}},
        {"two removals", 4000, true, {video(a, b), video(a, c)}},
        {"not even then", 5000, false, {video(a, b), video(a, c)}},
    };
    for (const Case& k : cases)
    {
        TempDir dir;
        Poco::File(dir / ".pictures").createDirectory();
        writeBytes(dir / ".pictures/IMG_20160102T000000Z.jpg", 1000);
        writeBytes(dir / ".pictures/IMG_20160102T010000Z.jpg", 1000);
        writeBytes(dir / video(a, b), 1000); // covered by a - d, and oldest
        writeBytes(dir / video(a, c), 1000); // covered by a - d
        writeBytes(dir / video(a, d), 1000); // the newest
        writeBytes(dir / video(b, c), 500);  // another timelapse's, not covered
        writeBytes(dir / "notes.avi", 1000); // not a timelapse video
        // Taken before the guard runs, so that erasing the expected removals from it gives what
        // must be left.
        const std::vector<std::string> before = listDirectory(dir.path());

        std::ostringstream log;
        Timer::StorageGuard guard(Timer::MinFree{0.1, 0},
                                  std::make_shared<TestSupport::SmallDisk>(dir.path(), 10000), log);
        EXPECT_EQ(guard.makeRoom(dir.path() + "/", k.bytes, dir.path() + "/"), k.allowed) << k.what;

        std::string expectedLog;
        std::vector<std::string> left = before;
        for (const std::string& removed : k.removed)
        {
            expectedLog += "Removed superseded video " + dir.path() + "/" + removed + " (1000 B freed)\n";
            left.erase(std::find(left.begin(), left.end(), removed));
        }
        EXPECT_EQ(log.str(), expectedLog) << k.what;
        EXPECT_EQ(listDirectory(dir.path()), left) << k.what;
        // Pictures are not given up for space, even when the write is refused.
        EXPECT_EQ(listDirectory(dir / ".pictures").size(), 2u) << k.what;
        if (!k.allowed)
        {
            // The filesystem by its mount point, and what the write needed.
            const std::string prefix = "Not enough free space in " + dir.path() + "/ (filesystem /";
            // 5500 bytes are free after both removals, and 5500 / 1024 is printed as 5.4 KB. The
            // mount point between prefix and suffix depends on the machine and is not compared.
            const std::string suffix =
                "): 5.4 KB left, 1000 B kept free, " + Timer::formatBytes(k.bytes) + " needed";
            const std::string& refusal = guard.refusal();
            EXPECT_EQ(refusal.rfind(prefix, 0), 0u) << refusal;
            // Stops here on a shorter text, as the subtraction below would wrap around and substr
            // would throw.
            ASSERT_GE(refusal.size(), suffix.size()) << refusal;
            EXPECT_EQ(refusal.substr(refusal.size() - suffix.size()), suffix) << k.what;
        }
    }
}

TEST(StorageGuard, KeepsAShareOrASizeFree)
{
    const Timer::MinFree share{0.05, 0};
    // A size other than zero takes precedence over the share. It is not capped by the total: 500
    // MB is returned even for a disk of 1000000 bytes.
    const Timer::MinFree size{0.05, 500ull << 20};
    EXPECT_EQ(share.of(1000000), 50000u);
    EXPECT_EQ(size.of(1000000), 500ull << 20);
    EXPECT_EQ(share.describe(), "5%");
    EXPECT_EQ(size.describe(), "500.0 MB");
    EXPECT_EQ(Timer::formatBytes(1536), "1.5 KB");
    EXPECT_EQ(Timer::formatBytes(3ull << 30), "3.0 GB");

    TempDir dir;
    // The real filesystem's numbers vary by machine, so only their relation is checked.
    const Timer::DiskSpace::Space real = Timer::DiskSpace::system()->query(dir.path());
    EXPECT_GT(real.total, 0u);
    EXPECT_LE(real.available, real.total);
}
