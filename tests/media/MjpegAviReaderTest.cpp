#include "media/MjpegAviReader.h"
#include "media/MjpegAviWriter.h"

#include "tests/support/Pictures.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>

TEST(MjpegAviReader, GivesBackTheJpegsAsWritten)
{
    TestSupport::TempDir dir;
    std::vector<std::vector<unsigned char>> written(5);
    {
        MjpegAviWriter writer(dir / "v.avi", 7, 80, 60);
        for (std::size_t i = 0; i < written.size(); ++i)
        {
            cv::imencode(".jpg", TestSupport::testImage(80, 60, static_cast<int>(i)), written[i]);
            writer.write(written[i].data(), written[i].size());
        }
        writer.finish();
    }
    MjpegAviReader reader(dir / "v.avi");
    EXPECT_DOUBLE_EQ(reader.fps(), 7);
    EXPECT_EQ(reader.frames(), 5);
    EXPECT_EQ(reader.width(), 80);
    EXPECT_EQ(reader.height(), 60);
    std::vector<unsigned char> jpeg;
    for (const auto& expected : written)
    {
        ASSERT_TRUE(reader.next(jpeg));
        EXPECT_EQ(jpeg, expected);
    }
    EXPECT_FALSE(reader.next(jpeg));
}

TEST(MjpegAviReader, RefusesWhatIsNoMotionJpegAvi)
{
    TestSupport::TempDir dir;
    std::ofstream(dir / "text.avi") << "RIFF but not really";
    EXPECT_THROW(MjpegAviReader(dir / "text.avi"), Poco::OpenFileException);
    EXPECT_THROW(MjpegAviReader(dir / "missing.avi"), Poco::OpenFileException);
}

namespace
{
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the 32-bit field at offset into the chunk of the given id (from its
// data's start), wherever the chunk is; false when there is none.
bool forge(std::string& file, const std::string& id, std::size_t offset, std::uint32_t value)
{
    const std::size_t at = file.find(id);
    if (at == std::string::npos || at + 8 + offset + 4 > file.size())
        return false;
    for (int i = 0; i < 4; ++i)
        file[at + 8 + offset + std::size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return true;
}
} // namespace

// A header may claim any number of frames; the count shown is what the
// index holds, and without an index what the file has room for.
TEST(MjpegAviReader, AForgedFrameCountIsNotBelieved)
{
    TestSupport::TempDir dir;
    {
        MjpegAviWriter writer(dir / "v.avi", 5, 80, 60);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", TestSupport::testImage(80, 60, 1), jpeg);
        for (int i = 0; i < 3; ++i)
            writer.write(jpeg.data(), jpeg.size());
        writer.finish();
    }
    std::string file = readFile(dir / "v.avi");
    // The main header's total, the stream header's length, and OpenDML's
    // total where the video has one.
    ASSERT_TRUE(forge(file, "avih", 16, 0xFFFFFFFF));
    ASSERT_TRUE(forge(file, "strh", 32, 0xFFFFFFFF));
    forge(file, "dmlh", 0, 0xFFFFFFFF);
    std::ofstream(dir / "forged.avi", std::ios::binary) << file;
    EXPECT_EQ(MjpegAviReader(dir / "forged.avi").frames(), 3);

    // Without its index (idx1 renamed to a chunk nobody reads): bounded by
    // the file's size.
    const std::size_t index = file.rfind("idx1");
    ASSERT_NE(index, std::string::npos);
    file.replace(index, 4, "JUNK");
    std::ofstream(dir / "unindexed.avi", std::ios::binary) << file;
    const std::int64_t frames = MjpegAviReader(dir / "unindexed.avi").frames();
    EXPECT_LE(frames, std::int64_t(file.size() / 12)) << frames;
}
