#include "camera/Picture.h"

#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <regex>

using TestSupport::TempDir;

namespace
{
const std::string white = TestSupport::plainPipeline("white", 640, 480);
}

TEST(Picture, SavesADatedJpegWithTheBand)
{
    TempDir dir;
    Picture picture(white);
    picture.snap();
    picture.displayDate();
    picture.save(dir.path() + "/", "");

    const auto names = TestSupport::listDirectory(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(IMG_\d{8}T\d{6}Z\.jpg)"))) << names[0];
    const cv::Mat jpeg = cv::imread(dir / names[0], cv::IMREAD_COLOR);
    ASSERT_EQ(jpeg.size(), cv::Size(640, 480));
    EXPECT_GT(TestSupport::meanBrightness(jpeg, cv::Rect(0, 0, 640, 440)), 245);
    EXPECT_LT(TestSupport::meanBrightness(jpeg, cv::Rect(450, 445, 190, 35)), 10);
}

TEST(Picture, VerboseLinesAndCustomName)
{
    TempDir dir;
    const std::string prefix = dir.path() + "/";
    struct Case
    {
        bool verbose;
        std::string expected;
    };
    for (const Case& c :
         {Case{true, "Snapping picture...\nSaved custom to " + prefix + " successfully!\n"}, Case{false, ""}})
    {
        Picture picture(white);
        picture.setVerbose(c.verbose);
        testing::internal::CaptureStdout();
        picture.snap();
        picture.displayDate();
        picture.save(prefix, "custom");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
    EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"IMG_custom.jpg"});
}

TEST(Picture, SaveFailuresAreErrorsAndLeaveNoFile)
{
    TempDir dir;
    Picture picture(white);
    picture.setVerbose(true);
    picture.snap();
    testing::internal::CaptureStdout();
    try
    {
        picture.save(dir.path() + "/missing/", "x");
        ADD_FAILURE() << "saved into a missing directory";
    }
    catch (const Poco::WriteFileException& e)
    {
        EXPECT_NE(e.displayText().find("Picture could not be saved to " + dir.path() + "/missing/IMG_x.jpg"),
                  std::string::npos)
            << e.displayText();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(TestSupport::listDirectory(dir.path()).empty());

    // A directory in the way of the picture's name.
    Poco::File(dir / "IMG_y.jpg").createDirectory();
    EXPECT_THROW(picture.save(dir.path() + "/", "y"), Poco::WriteFileException);
    EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"IMG_y.jpg"})
        << "temporary left";
}

TEST(Picture, NoFrameIsFrameEmpty)
{
    TempDir dir;
    const std::string source = TestSupport::writeImageSequence(dir.path(), {cv::Mat(10, 10, CV_8UC3)});
    Picture picture(source);
    picture.snap();
    picture.snap(); // the sequence has run out
    try
    {
        picture.save(dir.path() + "/", "");
        ADD_FAILURE() << "saved an empty frame";
    }
    catch (const Poco::LogicException& e)
    {
        EXPECT_EQ(e.message(), "Frame is empty!");
    }
}
