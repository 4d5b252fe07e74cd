/*
 * Sets up a Board with two cameras, each fed by its own image sequence of one solid colour, and
 * checks lookup and picture taking together. Lookup by name, by index and by the empty name must
 * agree on the same object, while an unlisted name gives a null pointer from one call and an
 * exception from the other. Each camera then takes a picture, and its colour proves which source
 * it came from.
 */
#include "core/Board.h"

#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

using TestSupport::TempDir;

namespace
{
// The home must end in a slash, because the motion path is made by plain appending: "door/"
// becomes "door/motion/".
Studio::Config cameraOf(const std::string& name, const std::string& home, const std::string& source)
{
    Studio::Config config;
    config.name = name;
    config.home = home;
    config.camera.source = source;
    config.cameraTimeout = std::chrono::milliseconds(2000);
    config.motion.path = home + "motion/";
    config.renders.timelapsePath = home;
    return config;
}
} // namespace

// Each camera takes its pictures from its own source into its own home, and
// a name that is not listed is an error, not the first camera.
TEST(Board, EachCameraShootsFromItsOwnSourceIntoItsOwnHome)
{
    TempDir dir;
    const cv::Scalar colours[] = {cv::Scalar(0, 0, 230), cv::Scalar(230, 0, 0)}; // red, blue (BGR)
    Board::Config config;
    const char* names[] = {"door", "garden"};
    for (int i = 0; i < 2; ++i)
    {
        const cv::Mat frame(120, 160, CV_8UC3, colours[i]);
        const std::string frames = dir / (std::string("src-") + names[i]);
        Poco::File(frames).createDirectories();
        const std::string source = TestSupport::writeImageSequence(frames, {frame, frame, frame});
        config.cameras.push_back(cameraOf(names[i], dir / (std::string(names[i]) + "/"), source));
    }
    Board board(config, Poco::Logger::get("test"));
    ASSERT_EQ(board.size(), 2u);
    EXPECT_EQ(board.names(), (std::vector<std::string>{"door", "garden"}));
    EXPECT_EQ(&board.camera(""), &board.first());
    EXPECT_EQ(&board.camera("garden"), &board.at(1));
    EXPECT_EQ(board.find("porch"), nullptr);
    EXPECT_THROW(board.camera("porch"), Poco::NotFoundException);

    for (int i = 0; i < 2; ++i)
    {
        Studio& studio = board.camera(names[i]);
        // The test creates only the "src-" directories itself, so the home has to come from the
        // code under test.
        ASSERT_TRUE(Poco::File(studio.home()).isDirectory()) << studio.home();
        const std::string path = studio.takePicture(studio.home());
        EXPECT_EQ(path.rfind(studio.home(), 0), 0u) << path;
        const cv::Mat picture = cv::imread(path);
        ASSERT_FALSE(picture.empty()) << path;
        // Above the black band with the time: the source's colour.
        const cv::Scalar mean = cv::mean(picture(cv::Rect(0, 0, picture.cols, picture.rows / 2)));
        // The tolerance of 30 absorbs JPEG loss, yet mixed-up sources would differ by about 230 in
        // blue and in red.
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(mean[channel], colours[i][channel], 30) << names[i] << " channel " << channel;
    }
}
