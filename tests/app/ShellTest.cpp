/*
 * Runs the lumivex program as a child process, types command lines into its standard input and
 * checks the prompts and answers, the error output, the exit status and the files left behind. A
 * test makes its own temporary folder, writes a properties file there if it needs one, and passes
 * arguments, input, working directory and environment to runLumivex, which returns once the
 * program has ended. Where a test must act while the program is still running, it uses
 * ChildProcess and waits for a prompt or a picture before the next step. The helpers further down
 * build a configuration of two cameras and check ordered output and picture colours for the tests
 * that follow them.
 */
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>

using TestSupport::runLumivex;
using TestSupport::TempDir;

namespace
{
// LUMIVEX_CAMERA wins over camera.source in a properties file, so tests that want the file's
// source to count pass std::nullopt for it instead of this map.
const std::map<std::string, std::optional<std::string>> testCamera{{"LUMIVEX_CAMERA", "test"}};
const std::string cameraError = "Application exception: Camera could not be opened!\n";
// The group captures the date alone, without "IMG_" and ".jpg", because the shell's "Saved" answer
// repeats just that part.
const std::regex pictureName(R"(IMG_(\d{8}T\d{6}Z)\.jpg)");
} // namespace

// The outputs are compared exactly, prompts included. A prompt is printed before a line is read,
// so "hello\n" gives two: one before hello and one before the end of input is seen. After quit or
// exit no further prompt comes.
TEST(Shell, LinesAndTheirAnswers)
{
    struct Case
    {
        std::string input;
        std::string out;
    };
    // Command words are case-sensitive and a tab does not separate words, so "picture\t" is
    // unknown. Blank lines get no answer, just the next prompt: "\n   \nquit\n" gives three
    // prompts for three lines. Words after quit are ignored.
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
    // One folder serves all the cases, so the check after the loop shows that none of these lines
    // left a file behind.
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
    // Stops the test here on any other count, because names[0] is read next.
    ASSERT_EQ(names.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(names[0], match, pictureName)) << names[0];
    // The two blanks after "to" are expected: the target folder is printed between them and is
    // empty with a single unnamed camera. With named cameras the same answer reads "to garden/
    // successfully!".
    EXPECT_EQ(result.out,
              "lumivex>Snapping picture...\nSaved " + match[1].str() + " to  successfully!\nlumivex>");
    // imread returns an empty image instead of throwing when it cannot decode a file, so the size
    // check also fails for a broken JPEG.
    const cv::Mat jpeg = cv::imread(dir / names[0], cv::IMREAD_COLOR);
    EXPECT_EQ(jpeg.size(), cv::Size(640, 480));
}

TEST(Shell, PictureVariantsUseTheConfiguredSource)
{
    TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before the program starts.
    std::ofstream(dir / "camera.properties")
        << "camera.source = " << TestSupport::plainPipeline("white", 640, 480) << "\n";
    // Further words after picture and blanks before it are accepted. With no cameras list
    // configured, "camera" is not taken for a camera's name. No line says quit; the end of input
    // ends the program.
    for (const char* line : {"picture now please\n", "   picture\n", "picture camera\n"})
    {
        // A fresh working folder for each line keeps the count at exactly one picture, and the
        // properties file in the other folder is not counted.
        TempDir work;
        const auto result = runLumivex({"--config-file=" + (dir / "camera.properties")}, line, work.path(),
                                       {{"LUMIVEX_CAMERA", std::nullopt}});
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Snapping picture...\nSaved "), std::string::npos) << line;
        const auto names = TestSupport::listDirectory(work.path());
        ASSERT_EQ(names.size(), 1u) << line;
        const cv::Mat jpeg = cv::imread(work / names[0], cv::IMREAD_COLOR);
        ASSERT_EQ(jpeg.size(), cv::Size(640, 480));
        // The date is drawn at the bottom, so the white area is measured down to row 440 only. The
        // dark area is the bottom right corner: 450 + 190 = 640 and 445 + 35 = 480. The limits 245
        // and 10 leave room for JPEG losses.
        EXPECT_GT(TestSupport::meanBrightness(jpeg, cv::Rect(0, 0, 640, 440)), 245) << "the white source";
        EXPECT_LT(TestSupport::meanBrightness(jpeg, cv::Rect(450, 445, 190, 35)), 10) << "the black band";
    }
}

TEST(Shell, CameraErrorsAreReportedAndTheShellGoesOn)
{
    TempDir dir;
    // A missing video file, an image sequence without images and a device. The braces need
    // elements of one type, hence the explicit std::string around the last one.
    for (const std::string& source :
         {dir / "missing.avi", dir / "frames/%03d.png", std::string("/dev/video99")})
    {
        const auto result = runLumivex({}, "picture\nhello\n", dir.path(), {{"LUMIVEX_CAMERA", source}});
        EXPECT_EQ(result.err, cameraError) << source;
        // "Snapping picture..." must not appear, as the camera fails before that is printed. The
        // answer to hello proves that the shell still reads lines after the error.
        EXPECT_EQ(result.out, "lumivex>lumivex>Unknown argument\nlumivex>") << source;
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_TRUE(TestSupport::listDirectory(dir.path()).empty());
}

TEST(Shell, EnvironmentWinsOverTheConfiguration)
{
    TempDir dir;
    std::ofstream(dir / "camera.properties") << "camera.source = test\n";
    // The file's source "test" would work by itself, so the camera error can come only from the
    // variable's missing file.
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
    // Started by hand rather than with runLumivex, because the folder has to vanish between the
    // program's start and the picture command.
    TestSupport::ChildProcess child({TestSupport::lumivexBinary()}, gone, testCamera);
    // The prompt shows that the program is up and already working inside the folder. Removing it
    // earlier could make the start itself fail.
    ASSERT_TRUE(child.waitForOutput("lumivex>", std::chrono::seconds(60)));
    // Without the recursive flag this removes empty folders only, so it throws if the program has
    // already put something there.
    Poco::File(gone).remove();
    child.write("picture\nquit\n");
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("successfully"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("Picture could not be saved to IMG_"), std::string::npos) << result.err;
}

TEST(Shell, StatusStopAndHelp)
{
    // Unlike in the first test, out is a regular expression that must match the whole output,
    // since states, counts and free space vary. err is still compared literally, after the varying
    // log lines are taken out.
    struct Case
    {
        std::string input;
        std::string out; // a regular expression
        std::string err;
    };
    // The numbers come from "timelapse 0 60000 600000 5": first picture after 0 ms, one every
    // 60000 ms, a video every 600000 ms at 5 fps. How many pictures are taken by the time of
    // status depends on timing, so a digit is accepted there and the waiting note is optional.
    const std::string started =
        R"(Timelapse 1 'Test', started \d{8}T\d{6}: picture every 60000 ms, )"
        R"(video every 600000 ms at 5 fps, first after 0 ms; \d pictures taken, 0 failed; )"
        R"((waiting for a second picture before the first video; )?last video: none; last error: none; )"
        R"(free space: \d+\.\d [KMGT]B of \d+\.\d [KMGT]B\n)";
    // Counted by the first sweep of retention, which runs beside the shell.
    const std::string media = R"((Media: not counted yet [^\n]*|Motion events: \d+ using [^\n]*\n)"
                              R"(Timelapse pictures: [^\n]*\nTimelapse folders: [^\n]*\nShots: [^\n]*)\n)";
    // A timelapse keeps its number when another is stopped: after "stop 1" the second is still
    // listed as Timelapse 2. Numbers must be plain digits, so "-1" and "0x1" are refused on the
    // error output, while a wrong count of words gets the usage on standard output.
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
         "lumivex>  picture \\[camera\\] +takes a dated picture into the working directory .*\n"
         "  timelapse \\[camera\\] <start> <intervalSnap> <intervalCreate> <FPS>\n +starts a timelapse .*\n"
         "  status \\[camera\\] +shows the camera, the running timelapses, the motion watch and the uploads\n"
         "  cameras +lists the cameras: each one's state, motion watch and timelapses\n"
         "  stop \\[camera\\] <number>\n +stops .*\n"
         "  motion \\[start\\|stop\\] \\[camera\\]\n +starts or stops the motion watch; alone, shows it\n"
         "  render \\[camera\\] <folder> <from> <to> <seconds>\n +makes an MP4 film .*\n"
         "  renders \\[camera\\] +lists the films asked for and how far they are\n"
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
        // Each match includes its newline, so whole lines disappear and what is left can be
        // compared exactly.
        EXPECT_EQ(std::regex_replace(result.err, noise, ""), c.err) << c.input;
        EXPECT_EQ(result.status, 0) << c.input;
    }
}

namespace
{
// Two cameras, each a plain colour of its own.
std::string twoCameras(const std::string& more = "")
{
    // The colours are written as alpha, red, green, blue: 0xffff0000 is red for door and
    // 0xff00ff00 green for garden. The size 320x240 is the one picturesOfColour insists on. Text
    // in more starts on a line of its own.
    return "cameras = door, garden\n"
           "camera.door.source = " +
           TestSupport::plainPipeline("solid-color foreground-color=0xffff0000", 320, 240) +
           "\n"
           "camera.garden.source = " +
           TestSupport::plainPipeline("solid-color foreground-color=0xff00ff00", 320, 240) + "\n" + more;
}

// Each regular expression found in text, one after the other.
void expectInOrder(const std::string& text, const std::vector<std::string>& expressions)
{
    // The search starts where the previous match ended, so a leading ^ matches right there,
    // directly behind the previous match, and not just at the start of the text.
    auto at = text.cbegin();
    for (const std::string& expression : expressions)
    {
        std::smatch match;
        // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
        // check.
        ASSERT_TRUE(std::regex_search(at, text.cend(), match, std::regex(expression)))
            << "'" << expression << "' in order in\n"
            << text;
        at = match[0].second;
    }
}

// Whether every picture in dir is mostly of that colour (B, G, R), above the
// date's band; false without pictures.
bool picturesOfColour(const std::string& dir, const cv::Scalar& colour)
{
    // Callers poll this while the program runs, so a folder that does not exist yet means "not
    // yet" rather than an error.
    if (!Poco::File(dir).exists())
        return false;
    const auto names = TestSupport::filesMatching(dir, R"(IMG_.*\.jpg)");
    for (const std::string& name : names)
    {
        const cv::Mat picture = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
        // A picture that cannot be decoded comes back empty and fails here too, before the cut
        // below would reach outside it.
        if (picture.size() != cv::Size(320, 240))
            return false;
        const cv::Scalar mean = cv::mean(picture(cv::Rect(0, 0, 320, 180)));
        // JPEG and video conversion shift colours a little, so each channel may be off by 30. For
        // red (0, 0, 255) that means blue and green up to 30 and red at least 225.
        for (int c = 0; c < 3; ++c)
            if (std::abs(mean[c] - colour[c]) > 30)
                return false;
    }
    return !names.empty();
}
} // namespace

TEST(Shell, SeveralCamerasEachWithItsOwnSourceAndFolders)
{
    TempDir dir;
    // OpenCV orders channels blue, green, red, so these are the same colours that twoCameras gives
    // in the opposite order.
    const cv::Scalar red(0, 0, 255);
    const cv::Scalar green(0, 255, 0);
    {
        // Each camera's timelapse.schedule, into timelapse.path's folder of
        // its name; unattended, without the shell.
        std::ofstream(dir / "unattended.properties")
            << twoCameras("timelapse.path = lapses\ntimelapse.schedule = 0,60000,600000,5\n");
        TestSupport::ChildProcess child(
            {TestSupport::lumivexBinary(), "--cmd-only", "-f", dir / "unattended.properties"}, dir.path(),
            {{"LUMIVEX_CAMERA", std::nullopt}});
        EXPECT_TRUE(
            TestSupport::waitFor([&] { return picturesOfColour(dir / "lapses/door/.pictures", red); }))
            << child.err();
        EXPECT_TRUE(
            TestSupport::waitFor([&] { return picturesOfColour(dir / "lapses/garden/.pictures", green); }))
            << child.err();
        // No shell reads a quit here, so a signal ends the program, and it must still exit with
        // status 0.
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait().status, 0);
    }

    std::ofstream(dir / "cameras.properties") << twoCameras("motion.path = events\n");
    // Timelapse pictures of garden's own, for its film of ".".
    Poco::File(dir / "garden/.pictures").createDirectories();
    // These three pictures give garden's film its expected name below, from 20160102T030405 to
    // 20160102T030407.
    TestSupport::writePictures(dir / "garden/.pictures/", cv::Mat(120, 160, CV_8UC3, green), 3);
    // A command without a camera goes to door, the first in the list. "stop garden 2" is wrong on
    // purpose: garden numbers its own timelapses from 1, so its timelapse is still running in the
    // second cameras listing.
    const auto result =
        runLumivex({"-f", dir / "cameras.properties"},
                   "picture garden\npicture\nrender garden . - - 1\nrender . - - 1\nrenders\n"
                   "timelapse garden 0 60000 600000 5\ntimelapse door 0 60000 600000 5\ncameras\nstatus\n"
                   "stop door 1\nstop garden 2\ncameras\nmotion start garden\nmotion garden\nmotion\nmotion "
                   "stop garden\n",
                   dir.path(), {{"LUMIVEX_CAMERA", std::nullopt}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(picturesOfColour(dir / "door", red));
    EXPECT_TRUE(picturesOfColour(dir / "garden", green));
    const std::string camera = "Camera videotestsrc[^\n]*";
    expectInOrder(result.out,
                  {"^lumivex>Snapping picture...\nSaved \\S+ to garden/ successfully!\n",
                   "^lumivex>Snapping picture...\nSaved \\S+ to door/ successfully!\n",
                   // Its own pictures for garden; door has none.
                   "^lumivex>Render 1 queued: garden/20160102T030405_20160102T030407.mp4\nlumivex>"
                   "lumivex>garden: Render 1: [a-z]+, \\. - -, [^\n]*\n",
                   "^lumivex>Starting timelapse...\nlumivex>Starting timelapse...\n",
                   "^lumivex>door: " + camera + "; motion watch off; 1 timelapse running\n" +
                       "garden: " + camera + "; motion watch off; 1 timelapse running\n",
                   // A heading per camera; each numbers its own timelapses.
                   "^lumivex>--- door ---\n" + camera + "\nTimelapse 1 [^\n]*\nMotion watch: off[^\n]*\n",
                   "\n--- garden ---\n" + camera + "\nTimelapse 1 [^\n]*\nMotion watch: off[^\n]*\n",
                   "lumivex>Timelapse stopped: 1\nlumivex>lumivex>door: " + camera +
                       "; motion watch off; no timelapse running\n" + "garden: " + camera +
                       "; motion watch off; 1 timelapse running\n",
                   "^lumivex>Motion watch started\nlumivex>Motion watch: on, [^\n]*\n"
                   "lumivex>Motion watch: off, [^\n]*\nlumivex>Motion watch stopped\nlumivex>$"});
    EXPECT_NE(result.err.find("No timelapse number 2 is running\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("events into events/garden/"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("pictures in door/.pictures/"), std::string::npos) << result.err;
}

TEST(Shell, ACameraNameThatNamesNoCamera)
{
    TempDir dir;
    std::ofstream(dir / "cameras.properties") << twoCameras();
    // Each line refused before anything is opened or made.
    const char* lines[] = {"picture gardn",       "picture Garden", "status gardn",
                           "renders gardn",       "motion gardn",   "motion start gardn",
                           "motion stop gardn",   "stop gardn 1",   "timelapse gardn 0 60000 600000 5",
                           "render gardn . - - 1"};
    std::string input;
    std::string err;
    // Builds the input and the expected errors side by side, one message per line. The message
    // repeats the name as typed, and "Garden" shows that camera names are case-sensitive.
    for (const char* line : lines)
    {
        input += line + std::string("\n");
        err += std::string("No camera named: ") +
               (std::string(line).find("Garden") != std::string::npos ? "Garden" : "gardn") + "\n";
    }
    // A number in a camera's place is the number too many it always was.
    input += "timelapse 1 0 60000 600000 5\nstop 1 2 3\n";
    const auto result =
        runLumivex({"-f", dir / "cameras.properties"}, input, dir.path(), {{"LUMIVEX_CAMERA", std::nullopt}});
    EXPECT_EQ(result.err, err);
    std::string prompts;
    // The refusals go to the error output, so on standard output each of these lines leaves
    // nothing but its prompt.
    for (std::size_t i = 0; i < std::size(lines); ++i)
        prompts += "lumivex>";
    EXPECT_EQ(result.out,
              prompts + "lumivex>Wrong use of arguments! Use following format: 'timelapse [start] "
                        "[intervalSnap] [intervalCreate] [FPS]'\n"
                        "lumivex>Usage: 'stop [number]', with the number that 'status' shows\nlumivex>");
    // The folders door and garden are there although every command was refused, so they come from
    // the program's start and not from a command. That garden is empty shows that its refused
    // lines left nothing in it.
    EXPECT_EQ(TestSupport::listDirectory(dir.path()),
              (std::vector<std::string>{"cameras.properties", "door", "garden"}));
    EXPECT_TRUE(TestSupport::listDirectory(dir / "garden").empty());
    EXPECT_EQ(result.status, 0);
}
