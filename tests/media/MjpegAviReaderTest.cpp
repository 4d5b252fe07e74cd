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
