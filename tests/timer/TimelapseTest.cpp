#include "timer/Timelapse.h"

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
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
} // namespace

TEST(Timelapse, TakesNoPictureWithoutRoomAndGoesOnWhenThereIs)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    const auto disk = std::make_shared<SwitchedDisk>();
    Timer::Storage storage;
    storage.disk = disk;
    std::ostringstream errors;
    std::streambuf* cerr = std::cerr.rdbuf(errors.rdbuf());
    {
        Timer::Timelapse timelapse(0, 1000, 600000, dir.path() + "/", 5, {"test"}, storage);
        timelapse.start();
        ASSERT_TRUE(TestSupport::waitFor([&] { return disk->queries >= 2; }));
        EXPECT_EQ(TestSupport::listDirectory(pictures), std::vector<std::string>{})
            << "a picture or a temporary";
        disk->full = false;
        EXPECT_TRUE(TestSupport::waitFor([&] { return pictureCount(pictures) >= 1; }));
    }
    std::cerr.rdbuf(cerr);
    EXPECT_NE(errors.str().find("Not enough free space in " + pictures + "/ (filesystem /"),
              std::string::npos)
        << errors.str();
    EXPECT_NE(errors.str().find("): 1000 B left, 51.2 MB kept free, "), std::string::npos) << errors.str();
}
