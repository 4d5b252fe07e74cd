#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Remote.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>

using TestSupport::ChildProcess;
using TestSupport::occurrences;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::waitFor;

namespace
{
const std::map<std::string, std::optional<std::string>> testCamera{{"LUMIVEX_CAMERA", "test"}};

// The shots' names in a folder.
std::vector<std::string> shots(const std::string& folder)
{
    std::vector<std::string> names;
    if (!Poco::File(folder).exists())
        return names;
    for (const std::string& name : TestSupport::listDirectory(folder))
        if (std::regex_match(name, std::regex(R"(IMG_\d{8}T\d{6}Z\.jpg)")))
            names.push_back(name);
    return names;
}
} // namespace

// Shots taken while the remote is away wait in the journal; the program
// killed and started again copies each of them once, and not the one copied
// before the kill.
TEST(UploadProgram, KilledWithShotsQueuedEachArrivesOnce)
{
    TempDir work;
    TestSupport::Remote remote;
    std::ofstream(work / "lumivex.properties") << "upload.remote = cam:garden\n"
                                               << "upload.config = " << remote.configFile() << "\n"
                                               << "upload.kinds = shots\n";
    const std::vector<std::string> args{TestSupport::lumivexBinary(), "-f", work / "lumivex.properties"};
    const std::string served = remote.folder() + "/garden";
    std::string firstRun;
    {
        ChildProcess program(args, work.path(), testCamera);
        ASSERT_TRUE(program.waitForOutput("lumivex>", std::chrono::seconds(60)));
        program.write("picture\n");
        // Copied whole once the log says so, not when the file appears.
        ASSERT_TRUE(waitFor([&] { return occurrences(program.err(), "Uploaded IMG_") == 1; }))
            << program.err();
        remote.stop();
        program.write("picture\npicture\n");
        ASSERT_TRUE(program.waitForOutput("successfully", std::chrono::seconds(60), 3)) << program.err();
        program.write("status\n");
        ASSERT_TRUE(program.waitForOutput(" copied since the start", std::chrono::seconds(60)))
            << program.out();
        EXPECT_NE(program.out().find("Uploads to cam:garden: 2 waiting, "), std::string::npos)
            << program.out();
        program.signal(SIGKILL);
        program.wait();
        firstRun = program.err();
    }
    ASSERT_EQ(shots(work.path()).size(), 3u);
    EXPECT_EQ(occurrences(firstRun, "Uploaded IMG_"), 1u) << firstRun;

    remote.start();
    ChildProcess again(args, work.path(), testCamera);
    ASSERT_TRUE(waitFor([&] { return shots(served).size() == 3; })) << again.err();
    ASSERT_TRUE(waitFor([&] { return occurrences(again.err(), "Uploaded IMG_") == 2; })) << again.err();
    again.write("quit\n");
    const auto result = again.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("Uploads: 2 queued from the journal"), std::string::npos) << result.err;
    for (const std::string& name : shots(work.path()))
    {
        EXPECT_TRUE(readFile(served + "/" + name) == readFile(work / name)) << name;
        // Each once over both runs.
        EXPECT_EQ(occurrences(firstRun + result.err, "Uploaded " + name), 1u) << name;
    }
}

// With upload.then = delete, a motion event's picture and clip leave the
// board once the remote holds them: the remote's copies decode.
TEST(UploadProgram, MotionEventsMovedOffTheBoard)
{
    TempDir work;
    TestSupport::Remote remote;
    // Still, an object crossing, still again: an event, then its end.
    Poco::File(work / "frames").createDirectory();
    const cv::Mat scene = TestSupport::stillScene(1);
    cv::RNG rng(3);
    int n = 0;
    const auto add = [&](const cv::Mat& frame)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%03d.jpg", n++);
        cv::imwrite(work / "frames" + name, frame);
    };
    for (int i = 0; i < 20; ++i)
        add(TestSupport::noisyShot(scene, rng, 2));
    for (int x = 20; x < 270; x += 10)
        add(TestSupport::noisyShot(scene, rng, 2, x));
    for (int i = 0; i < 40; ++i)
        add(TestSupport::noisyShot(scene, rng, 2));
    std::ofstream(work / "lumivex.properties") << "upload.remote = cam:\n"
                                               << "upload.config = " << remote.configFile() << "\n"
                                               << "upload.kinds = events\n"
                                               << "upload.then = delete\n"
                                               << "motion.gap = 0.5\nmotion.pre = 0.4\nmotion.post = 0.4\n";
    ChildProcess program({TestSupport::lumivexBinary(), "-f", work / "lumivex.properties", "--motion"},
                         work.path(), {{"LUMIVEX_CAMERA", work / "frames/%03d.jpg"}});
    program.closeInput();
    ASSERT_TRUE(waitFor([&] { return occurrences(program.err(), "Removed the local copy of ") >= 2; }))
        << program.err();
    program.signal(SIGTERM);
    const auto result = program.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> clips =
        TestSupport::filesMatching(remote.folder() + "/motion", R"(\d{8}T\d{6} - \d{8}T\d{6}\.avi)");
    const std::vector<std::string> pictures =
        TestSupport::filesMatching(remote.folder() + "/motion", R"(IMG_\d{8}T\d{6}Z\.jpg)");
    ASSERT_GE(clips.size(), 1u) << result.err;
    ASSERT_GE(pictures.size(), 1u) << result.err;
    EXPECT_GE(TestSupport::readVideo(remote.folder() + "/motion/" + clips[0]).frames, 5);
    EXPECT_EQ(cv::imread(remote.folder() + "/motion/" + pictures[0]).size(), scene.size());
    // Gone from the board, as the log says.
    for (const std::string& name : {clips[0], pictures[0]})
    {
        EXPECT_FALSE(Poco::File(work / "motion/" + name).exists()) << name;
        EXPECT_NE(result.err.find("Removed the local copy of motion/" + name), std::string::npos)
            << result.err;
    }
    EXPECT_EQ(result.err.find("Uploads failing"), std::string::npos) << result.err;
}
