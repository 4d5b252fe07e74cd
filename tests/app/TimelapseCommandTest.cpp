/*
 * Tests the shell's timelapse command by running the lumivex program with the test camera: which
 * arguments it accepts, and which pictures and videos it leaves in the working folder. Fixed input
 * goes through runLumivex and is compared with exact answers. Tests that depend on timing drive a
 * ChildProcess, poll the folder until a video or its temporary file shows up, and only then send
 * the next command or end the program. The videos are read back and compared with the pictures
 * they were made from.
 */
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

using TestSupport::ChildProcess;
using TestSupport::runLumivex;
using TestSupport::TempDir;

namespace
{
const std::map<std::string, std::optional<std::string>> testCamera{{"LUMIVEX_CAMERA", "test"}};
const std::string usage = "Usage: 'timelapse [start] [intervalSnap] [intervalCreate] [FPS]'\n";
const std::string wrongUse = "Wrong use of arguments! Use following format: 'timelapse [start] "
                             "[intervalSnap] [intervalCreate] [FPS]'\n";
std::vector<std::string> hiddenFiles(const std::string& dir)
{
    // Matches hidden names that contain ".tmp", the form a video has while it is being written.
    // The folder .pictures is hidden as well but does not match.
    return TestSupport::filesMatching(dir, R"(\..+\.tmp.*)");
}
} // namespace

TEST(TimelapseCommand, LinesAndTheirAnswers)
{
    struct Case
    {
        std::string line;
        std::string out;
        std::string err;
    };
    // Help comes first, then the number of words, then the values from left to right. "timelapse
    // help 1 2 3" has four arguments and still gets the usage. Start may be 0 but the other three
    // must be greater, so "0 0 3 4" complains about intervalSnap. 99999999999 does not fit a
    // 32-bit int and is reported as out of range, not cut down.
    const Case cases[] = {
        {"timelapse", wrongUse, ""},
        {"timelapse help", usage, ""},
        {"timelapse HELP", usage, ""},
        {"timelapse help 1 2 3", usage, ""},
        {"timelapse 1 2 3", wrongUse, ""},
        {"timelapse 1 2 3 4 5", wrongUse, ""},
        {"TIMELAPSE 1 2 3 4", "Unknown argument\n", ""},
        {"timelapse a b c d", "",
         "Invalid timelapse value for start: 'a' is not a whole number in digits, such as 1000\n"},
        {"timelapse 1 2 3 99999999999", "",
         "Invalid timelapse value for FPS: '99999999999' is out of range: at most 2147483647\n"},
        {"timelapse -1 2 3 4", "", "Invalid timelapse value for start: '-1' must not be negative\n"},
        {"timelapse 0 0 3 4", "", "Invalid timelapse value for intervalSnap: '0' must be greater than 0\n"},
        {"timelapse 0 2 -3 4", "",
         "Invalid timelapse value for intervalCreate: '-3' must be greater than 0\n"},
        {"timelapse 0 2 3 0", "", "Invalid timelapse value for FPS: '0' must be greater than 0\n"},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        // The hello after each line proves that the shell goes on reading after a refused command.
        const auto result = runLumivex({}, c.line + "\nhello\n", dir.path(), testCamera);
        EXPECT_EQ(result.out, "lumivex>" + c.out + "lumivex>Unknown argument\nlumivex>") << c.line;
        EXPECT_EQ(result.err, c.err) << c.line;
        EXPECT_EQ(result.status, 0) << c.line;
    }
    EXPECT_TRUE(TestSupport::listDirectory(dir.path()).empty()) << "a refused command created something";
}

TEST(TimelapseCommand, PicturesAndVideosOfAllOfThem)
{
    TempDir dir;
    ChildProcess child({TestSupport::lumivexBinary()}, dir.path(), testCamera);
    // Extra blanks between the numbers are fine.
    child.write("timelapse  0 1100   3500 5\n");
    ASSERT_TRUE(child.waitForOutput("Starting timelapse...", std::chrono::seconds(60)));
    ASSERT_TRUE(TestSupport::waitFor([&] { return !TestSupport::videosIn(dir.path()).empty(); }))
        << child.err();
    // A second timelapse shares the picture directory.
    child.write("timelapse 0 700 100000 5\n");
    // The 2 asks for the second appearance of the text; the first timelapse's answer is already in
    // the output and would end the wait at once.
    ASSERT_TRUE(child.waitForOutput("Starting timelapse...", std::chrono::seconds(60), 2));
    // Counted after the second timelapse has started, so the video waited for next is finished
    // while both add pictures. With 100000 ms between its own videos the second is unlikely to
    // supply it; the first makes one every 3500 ms.
    const std::size_t before = TestSupport::videosIn(dir.path()).size();
    ASSERT_TRUE(TestSupport::waitFor([&] { return TestSupport::videosIn(dir.path()).size() > before; }))
        << child.err();
    child.write("quit\n");
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.find("Invalid"), std::string::npos) << result.err;

    EXPECT_GE(TestSupport::listDirectory(dir / ".pictures").size(), 3u);
    // The frame rate has to be the FPS given in both commands, 5.
    TestSupport::expectVideosCoverPictures(dir.path(), dir / ".pictures", 5.0);
}

TEST(TimelapseCommand, PictureDirectoryInTheWayIsReported)
{
    TempDir dir;
    // A plain file under this name keeps the program from creating its picture folder.
    std::ofstream(dir / ".pictures") << "a plain file";
    const auto result = runLumivex({}, "timelapse 0 1000 1000 5\nhello\n", dir.path(), testCamera);
    EXPECT_EQ(result.status, 0);
    // The start is announced before the folder is tried, so this line appears although the
    // timelapse fails. The reason goes to the error output.
    EXPECT_EQ(result.out, "lumivex>Starting timelapse...\nlumivex>Unknown argument\nlumivex>");
    EXPECT_EQ(result.err, "File exists: .pictures\n");
}

// However the program is ended while a video is being written, the video is
// finished, complete and playable, and no temporary file stays behind.
TEST(TimelapseCommand, EndingWhileAVideoIsWrittenLeavesItComplete)
{
    struct Ending
    {
        const char* name;
        std::function<void(ChildProcess&)> end;
    };
    // "stop 1" ends the timelapse but not the program, so a quit has to follow. The other ways end
    // the program by themselves.
    const Ending endings[] = {
        {"quit", [](ChildProcess& c) { c.write("quit\n"); }},
        {"stop", [](ChildProcess& c) { c.write("stop 1\nquit\n"); }},
        {"end of input", [](ChildProcess& c) { c.closeInput(); }},
        {"SIGTERM", [](ChildProcess& c) { c.signal(SIGTERM); }},
        {"SIGINT", [](ChildProcess& c) { c.signal(SIGINT); }},
    };
    for (const Ending& ending : endings)
    {
        TempDir dir;
        Poco::File(dir / ".pictures").createDirectory();
        // So many pictures make the first video take long enough to be caught half-written.
        const int existing = 600;
        TestSupport::writePictures(dir / ".pictures/", TestSupport::testImage(320, 240, 1), existing);

        ChildProcess child({TestSupport::lumivexBinary()}, dir.path(), testCamera);
        // With ten minutes between pictures and between videos, one new picture and one video are
        // all that can come up during the test. The checks below for a single video and at most
        // one extra frame rest on this.
        child.write("timelapse 0 600000 600000 5\n");
        // Catch the video under its temporary name when possible; a machine
        // fast enough to finish first still has to leave a complete video.
        TestSupport::waitFor(
            [&] { return !hiddenFiles(dir.path()).empty() || !TestSupport::videosIn(dir.path()).empty(); },
            std::chrono::seconds(60), std::chrono::milliseconds(1));
        ending.end(child);
        const auto result = child.wait();
        EXPECT_EQ(result.status, 0) << ending.name << result.err;

        const auto written = TestSupport::videosIn(dir.path());
        // Also guards written[0] below. A second video, or none at all, stops the test here.
        ASSERT_EQ(written.size(), 1u) << ending.name << result.err;
        const auto info = TestSupport::readVideo(dir / written[0]);
        // The picture the timelapse took may or may not be in the video,
        // depending on which task ran first; any other count is a cut video.
        EXPECT_TRUE(info.frames == existing || info.frames == existing + 1)
            << ending.name << ": " << info.frames;
        EXPECT_TRUE(hiddenFiles(dir.path()).empty()) << ending.name;
    }
}
