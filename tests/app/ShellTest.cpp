#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <regex>

using TestSupport::runLumivex;
using TestSupport::TempDir;

namespace
{
const std::map<std::string, std::optional<std::string>> testCamera{{"LUMIVEX_CAMERA", "test"}};
const std::string cameraError = "Application exception: Camera could not be opened!\n";
const std::regex pictureName(R"(IMG_(\d{8}T\d{6}Z)\.jpg)");
} // namespace

TEST(Shell, LinesAndTheirAnswers)
{
    struct Case
    {
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {"hello\n", "lumivex>Unknown argument\nlumivex>"},
        {"Picture\nPICTURE\npicture\t\n",
         "lumivex>Unknown argument\nlumivex>Unknown argument\nlumivex>Unknown argument\nlumivex>"},
        {"TIMELAPSE 1 2 3 4\n", "lumivex>Unknown argument\nlumivex>"},
        {"\n   \nquit\n", "lumivex>lumivex>lumivex>"},
        {"quit\nhello\n", "lumivex>"},
        {"exit\n", "lumivex>"},
        {"quit now\n", "lumivex>"},
        {"", "lumivex>"},
        {"hello", "lumivex>Unknown argument\nlumivex>"}, // a last line without newline still counts
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        const auto result = runLumivex({}, c.input, dir.path(), testCamera);
        EXPECT_EQ(result.out, c.out) << "input: " << c.input;
        EXPECT_EQ(result.err, "") << "input: " << c.input;
        EXPECT_EQ(result.status, 0) << "input: " << c.input;
    }
    EXPECT_TRUE(TestSupport::listDirectory(dir.path()).empty());
}

TEST(Shell, PictureWritesOneDatedJpeg)
{
    TempDir dir;
    const auto result = runLumivex({}, "picture\nquit\n", dir.path(), testCamera);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");

    const auto names = TestSupport::listDirectory(dir.path());
    ASSERT_EQ(names.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(names[0], match, pictureName)) << names[0];
    EXPECT_EQ(result.out,
              "lumivex>Snapping picture...\nSaved " + match[1].str() + " to  successfully!\nlumivex>");
    const cv::Mat jpeg = cv::imread(dir / names[0], cv::IMREAD_COLOR);
    EXPECT_EQ(jpeg.size(), cv::Size(640, 480));
}

TEST(Shell, PictureVariantsUseTheConfiguredSource)
{
    TempDir dir;
    std::ofstream(dir / "camera.properties")
        << "camera.source = " << TestSupport::plainPipeline("white", 640, 480) << "\n";
    for (const char* line : {"picture now please\n", "   picture\n"})
    {
        TempDir work;
        const auto result = runLumivex({"--config-file=" + (dir / "camera.properties")}, line, work.path(),
                                       {{"LUMIVEX_CAMERA", std::nullopt}});
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Snapping picture...\nSaved "), std::string::npos) << line;
        const auto names = TestSupport::listDirectory(work.path());
        ASSERT_EQ(names.size(), 1u) << line;
        const cv::Mat jpeg = cv::imread(work / names[0], cv::IMREAD_COLOR);
        ASSERT_EQ(jpeg.size(), cv::Size(640, 480));
        EXPECT_GT(TestSupport::meanBrightness(jpeg, cv::Rect(0, 0, 640, 440)), 245) << "the white source";
        EXPECT_LT(TestSupport::meanBrightness(jpeg, cv::Rect(450, 445, 190, 35)), 10) << "the black band";
    }
}

TEST(Shell, CameraErrorsAreReportedAndTheShellGoesOn)
{
    TempDir dir;
    for (const std::string& source :
         {dir / "missing.avi", dir / "frames/%03d.png", std::string("/dev/video99")})
    {
        const auto result = runLumivex({}, "picture\nhello\n", dir.path(), {{"LUMIVEX_CAMERA", source}});
        EXPECT_EQ(result.err, cameraError) << source;
        EXPECT_EQ(result.out, "lumivex>lumivex>Unknown argument\nlumivex>") << source;
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_TRUE(TestSupport::listDirectory(dir.path()).empty());
}

TEST(Shell, EnvironmentWinsOverTheConfiguration)
{
    TempDir dir;
    std::ofstream(dir / "camera.properties") << "camera.source = test\n";
    const auto result = runLumivex({"-f", dir / "camera.properties"}, "picture\n", dir.path(),
                                   {{"LUMIVEX_CAMERA", dir / "missing.avi"}});
    EXPECT_EQ(result.err, cameraError);
}

TEST(Shell, UnwritableWorkingDirectoryIsAnErrorNotASuccess)
{
    TempDir dir;
    // The working directory is removed under the running program.
    const std::string gone = dir / "gone";
    Poco::File(gone).createDirectory();
    TestSupport::ChildProcess child({TestSupport::lumivexBinary()}, gone, testCamera);
    ASSERT_TRUE(child.waitForOutput("lumivex>", std::chrono::seconds(60)));
    Poco::File(gone).remove();
    child.write("picture\nquit\n");
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("successfully"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("Picture could not be saved to IMG_"), std::string::npos) << result.err;
}

TEST(Shell, StatusStopAndHelp)
{
    struct Case
    {
        std::string input;
        std::string out; // a regular expression
        std::string err;
    };
    const std::string started =
        R"(Timelapse 1 'Test', started \d{8}T\d{6}: picture every 60000 ms, )"
        R"(video every 600000 ms at 5 fps, first after 0 ms; \d pictures taken, 0 failed; )"
        R"((waiting for a second picture before the first video; )?last video: none; last error: none; )"
        R"(free space: \d+\.\d [KMGT]B of \d+\.\d [KMGT]B\n)";
    // Counted by the first sweep of retention, which runs beside the shell.
    const std::string media = R"((Media: not counted yet [^\n]*|Motion events: \d+ using [^\n]*\n)"
                              R"(Timelapse pictures: [^\n]*\nTimelapse folders: [^\n]*\nShots: [^\n]*)\n)";
    const Case cases[] = {
        {"status\n",
         "lumivex>Camera test: closed\nNo timelapse is running.\n"
         "Motion watch: off, 0 events; last event: none; free space: [^\n]*\n" +
             media + "lumivex>",
         ""},
        {"timelapse 0 60000 600000 5\nstatus\nstop 1\nstatus\n",
         "lumivex>Starting timelapse...\nlumivex>Camera test: (closed|open, [0-9.]+ frames per second)\n" +
             started + "Motion watch: off, 0 events; last event: none; free space: [^\n]*\n" + media +
             "lumivex>Timelapse stopped: 1\nlumivex>Camera test: closed\nNo timelapse is running.\n"
             "Motion watch: off, 0 events; last event: none; free space: [^\n]*\n" +
             media + "lumivex>",
         ""},
        {"timelapse 0 60000 600000 5\ntimelapse 0 60000 600000 5\nstop 1\nstatus\n",
         "lumivex>Starting timelapse...\nlumivex>Starting timelapse...\nlumivex>Timelapse stopped: 1\n"
         "lumivex>Camera test: .*\nTimelapse 2 'Test', .*\nMotion watch: off, .*\n" +
             media + "lumivex>",
         ""},
        {"stop\nstop 1 2\n",
         "lumivex>(Usage: 'stop \\[number\\]', with the number that 'status' shows\nlumivex>){2}", ""},
        {"stop 1\n", "lumivex>lumivex>", "No timelapse number 1 is running\n"},
        {"stop one\nstop -1\nstop 0x1\n", "lumivex>lumivex>lumivex>lumivex>",
         "Invalid timelapse number: 'one'\nInvalid timelapse number: '-1'\nInvalid timelapse number: "
         "'0x1'\n"},
        {"help\n",
         "lumivex>  picture +takes a dated picture into the working directory\n"
         "  timelapse <start> <intervalSnap> <intervalCreate> <FPS>\n +starts a timelapse .*\n"
         "  status +shows the camera, the running timelapses, the motion watch and the uploads\n  stop "
         "<number> +stops "
         ".*\n"
         "  motion \\[start\\|stop\\]\n +starts or stops the motion watch; alone, shows it\n"
         "  render <folder> <from> <to> <seconds>\n +makes an MP4 film .*\n"
         "  renders +lists the films asked for and how far they are\n"
         "  help +lists the commands\n  quit +ends the program\n  exit +ends the program\nlumivex>",
         ""},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        const auto result = runLumivex({}, c.input, dir.path(), testCamera);
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out))) << c.input << "\n" << result.out;
        // Without the log lines of starts and stops and the first assembly's
        // complaint, whose timing varies.
        const std::regex noise(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC .*|.*Less than 2 pictures.*)\n)");
        EXPECT_EQ(std::regex_replace(result.err, noise, ""), c.err) << c.input;
        EXPECT_EQ(result.status, 0) << c.input;
    }
}
