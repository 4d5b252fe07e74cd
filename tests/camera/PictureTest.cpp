/*
 * Takes pictures through Picture and checks the files, console output and exceptions that result.
 * A picture comes from a pipeline, an image sequence or a ready Frame, and goes through snap(), an
 * optional displayDate() and save(), which writes IMG_<name>.jpg into the given directory. Each
 * test has a temporary directory of its own, so listing it shows exactly what was saved and
 * whether a temporary was left behind.
 */
#include "camera/Picture.h"

#include "camera/DateTimeString.h"

#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <regex>
#include <thread>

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
    // An empty name asks for one made from the time; the directory is passed with its trailing
    // slash.
    picture.save(dir.path() + "/", "");

    const auto names = TestSupport::listDirectory(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(IMG_\d{8}T\d{6}Z\.jpg)"))) << names[0];
    const cv::Mat jpeg = cv::imread(dir / names[0], cv::IMREAD_COLOR);
    ASSERT_EQ(jpeg.size(), cv::Size(640, 480));
    // JPEG is lossy, so white is tested with some margin instead of as 255. The region stops at
    // row 440, clear of the band that starts at 480 - 35 = 445.
    EXPECT_GT(TestSupport::meanBrightness(jpeg, cv::Rect(0, 0, 640, 440)), 245);
    // Starts at x 450, to the right of the text, so that white letters do not raise the mean.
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
    // Both rounds save under the same custom name. The second replaces the first one's file, which
    // is why a single file is expected at the end.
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
    // Capturing starts after snap(), so its verbose line stays out and the empty output below
    // shows that a failed save reports no success.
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
    // The picture keeps its frame after a failed save, so this failure comes from the name being
    // taken by a directory and not from a missing frame.
    EXPECT_THROW(picture.save(dir.path() + "/", "y"), Poco::WriteFileException);
    EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"IMG_y.jpg"})
        << "temporary left";
}

TEST(Picture, NoFrameIsFrameEmpty)
{
    TempDir dir;
    // A sequence of one image. Its pixels are left unset, since their content plays no part here.
    const std::string source = TestSupport::writeImageSequence(dir.path(), {cv::Mat(10, 10, CV_8UC3)});
    Picture picture(source);
    picture.snap();
    // Running out does not throw here; it leaves an empty frame that save() then refuses.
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

// Shots of one second from several front ends at once (the page twice, the
// shell, a timelapse sharing the directory) each get a file of their own,
// named by a second that had come when it was written.
TEST(Picture, ShotsOfOneSecondNeverShareAFile)
{
    TestSupport::TempDir dir;
    // One constant frame shared by all the threads, while each thread builds a Picture of its own.
    const auto frame = std::make_shared<const Camera::Frame>(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 200)),
                                                             Poco::Timestamp(), 1, 90);
    constexpr int shots = 3;
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated; it is read after the joins.
    std::vector<std::string> saved(shots);
    std::vector<std::thread> threads;
    // i is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < shots; ++i)
        threads.emplace_back(
            [&, i]
            {
                Picture picture(frame);
                picture.snap();
                picture.displayDate();
                picture.save(dir.path() + "/", "");
                saved[i] = picture.savedFile();
            });
    for (std::thread& thread : threads)
        thread.join();
    // Sorting puts equal names side by side, which std::unique needs. The timestamps have a fixed
    // width, so the order is also that of time and back() is the latest.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(std::unique(saved.begin(), saved.end()), saved.end()) << "two shots, one name";
    const std::vector<std::string> files = TestSupport::listDirectory(dir.path());
    ASSERT_EQ(files.size(), static_cast<std::size_t>(shots)) << "a file replaced or a temporary left";
    for (const std::string& file : saved)
        EXPECT_FALSE(cv::imread(file).empty()) << file;
    const std::string last = Poco::Path(saved.back()).getFileName();
    // If three shots start in a second ending in 00, they can take 00, 01 and 02, each waiting for
    // its second to come. The clock must then show at least 02.
    EXPECT_LE(last, "IMG_" + DateTimeString().getISO(true, true) + ".jpg") << "a name ahead of the clock";

    // A timelapse's shot skips a taken second instead of waiting.
    Picture late(frame);
    late.setWaitForFreeName(false);
    late.snap();
    late.displayDate();
    EXPECT_THROW(late.save(dir.path() + "/", ""), Poco::FileExistsException);
    // The refused save neither added a file nor removed one.
    EXPECT_EQ(TestSupport::listDirectory(dir.path()).size(), static_cast<std::size_t>(shots));
}
