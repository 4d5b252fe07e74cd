#include "timer/VideoAssembly.h"

#include "media/AtomicFile.h"

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using TestSupport::listDirectory;
using TestSupport::TempDir;

namespace
{
const std::string day = "20160102T0304";

// Saves a noisy picture as dir/IMG_<day><seconds>Z.jpg the way pictures are
// saved, and returns its path.
std::string savePicture(const std::string& dir, const std::string& seconds, int width = 64, int height = 48)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes);
    const std::string path = dir + "/IMG_" + day + seconds + "Z.jpg";
    AtomicFile::write(path, bytes, "Picture could not be saved");
    return path;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Decodes every frame with OpenCV's own Motion-JPEG reader, which decodes
// with the same JPEG library as cv::imread: frames that are the pictures'
// bytes decode to exactly the pictures.
std::vector<cv::Mat> decodeFrames(const std::string& video, double expectedFps, cv::Size expectedSize)
{
    cv::VideoCapture capture(video, cv::CAP_OPENCV_MJPEG);
    EXPECT_TRUE(capture.isOpened()) << video;
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), expectedFps);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), expectedSize.width);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), expectedSize.height);
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    std::vector<cv::Mat> frames;
    for (cv::Mat frame; capture.read(frame);)
        frames.push_back(frame.clone());
    EXPECT_EQ(count, static_cast<double>(frames.size()));
    return frames;
}

void expectFramesArePictures(const std::string& video, int fps, const std::vector<std::string>& pictures)
{
    const cv::Mat first = cv::imread(pictures.at(0), cv::IMREAD_COLOR);
    const std::vector<cv::Mat> frames = decodeFrames(video, fps, first.size());
    ASSERT_EQ(frames.size(), pictures.size()) << video;
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(cv::norm(frames[i], cv::imread(pictures[i], cv::IMREAD_COLOR), cv::NORM_INF), 0)
            << "frame " << i << " is not " << pictures[i];
}

std::string lines(std::initializer_list<std::string> items)
{
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    return text;
}
} // namespace

TEST(VideoAssembly, FramesAreThePicturesInNameOrderUnchanged)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    Poco::File(pictures).createDirectory();
    // Saved out of order: the names, not the saving order, give the order.
    std::vector<std::string> paths;
    for (const char* seconds : {"09", "05", "07", "06", "08"})
        paths.push_back(savePicture(pictures, seconds));
    std::sort(paths.begin(), paths.end());

    std::ostringstream warnings;
    const Timer::Assembly assembly = Timer::assembleVideo(pictures + "/", dir.path() + "/", 7, warnings);

    EXPECT_EQ(assembly.video, dir / (day + "05 - " + day + "09.avi"));
    EXPECT_EQ(assembly.frames, 5);
    EXPECT_EQ(warnings.str(), "");
    expectFramesArePictures(assembly.video, 7, paths);

    // What players use reads the same video.
    cv::VideoCapture ffmpeg(assembly.video, cv::CAP_FFMPEG);
    ASSERT_TRUE(ffmpeg.isOpened());
    EXPECT_EQ(ffmpeg.get(cv::CAP_PROP_FRAME_COUNT), 5);
    EXPECT_EQ(ffmpeg.get(cv::CAP_PROP_FPS), 7);
    EXPECT_EQ(static_cast<int>(ffmpeg.get(cv::CAP_PROP_FOURCC)), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
}

TEST(VideoAssembly, NamedAfterTheFirstAndLastPictureWhateverTheSavingOrder)
{
    for (const auto& order : {std::vector<std::string>{"05", "07"}, std::vector<std::string>{"07", "05"}})
    {
        TempDir dir;
        for (const std::string& seconds : order)
            savePicture(dir.path(), seconds);
        std::ostringstream warnings;
        const Timer::Assembly assembly =
            Timer::assembleVideo(dir.path() + "/", dir.path() + "/v", 5, warnings);
        EXPECT_EQ(assembly.video, dir / "v20160102T030405 - 20160102T030407.avi");
        EXPECT_EQ(assembly.frames, 2);
        expectFramesArePictures(assembly.video, 5,
                                {dir / "IMG_20160102T030405Z.jpg", dir / "IMG_20160102T030407Z.jpg"});
    }
}

TEST(VideoAssembly, LeavesOutWhatIsNotAPictureAndSkipsBrokenOnes)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    Poco::File(pictures).createDirectory();
    const std::string p = pictures + "/IMG_" + day;
    // Left out silently: not pictures by name, or not files.
    writeFile(pictures + "/.keep", "");
    writeFile(pictures + "/.IMG_" + day + "00Z.jpg.123-1.tmp", "half a picture");
    writeFile(pictures + "/notes.txt", "not a picture");
    writeFile(pictures + "/IMG_" + day + "00.jpg", "no zone");
    Poco::File(pictures + "/sub").createDirectory();
    savePicture(pictures + "/sub", "01");
    Poco::File(p + "02Z.jpg").createDirectory();
    // Skipped with a warning: broken pictures, and one of another size. They
    // come first and last so that the video's name shows they were skipped.
    const std::string truncated = TestSupport::readFile(savePicture(pictures, "03"));
    writeFile(p + "03Z.jpg", truncated.substr(0, truncated.size() / 2));
    writeFile(p + "06Z.jpg", "");
    savePicture(pictures, "10", 32, 24);
    const std::vector<std::string> good = {savePicture(pictures, "05"), savePicture(pictures, "07"),
                                           savePicture(pictures, "09")};
    const std::vector<std::string> before = listDirectory(pictures);

    std::ostringstream warnings;
    const Timer::Assembly assembly = Timer::assembleVideo(pictures + "/", dir.path() + "/", 5, warnings);

    EXPECT_EQ(assembly.video, dir / (day + "05 - " + day + "09.avi"));
    EXPECT_EQ(assembly.frames, 3);
    expectFramesArePictures(assembly.video, 5, good);
    EXPECT_EQ(warnings.str(), lines({"Skipped picture " + p + "03Z.jpg: not a complete JPEG",
                                     "Skipped picture " + p + "06Z.jpg: not a complete JPEG",
                                     "Skipped picture " + p +
                                         "10Z.jpg: its size or format differs from the first picture's"}));
    EXPECT_EQ(listDirectory(pictures), before);
    EXPECT_EQ(listDirectory(dir.path()),
              (std::vector<std::string>{".pictures", day + "05 - " + day + "09.avi"}));
}

TEST(VideoAssembly, FewerThanTwoUsablePicturesWriteNoVideo)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // name, content ("" = zero bytes)
        int goodPictures;
    };
    const Case cases[] = {
        {"empty directory", {}, 0},
        {"one picture", {}, 1},
        {"one picture and no others", {{".IMG_x.tmp", "x"}, {"notes.txt", "x"}}, 1},
        {"one usable of three", {{"IMG_" + day + "00Z.jpg", ""}, {"IMG_" + day + "59Z.jpg", "\xFF\xD8"}}, 1},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        for (const auto& [name, content] : c.files)
            writeFile(dir / name, content);
        for (int i = 0; i < c.goodPictures; ++i)
            savePicture(dir.path(), "1" + std::to_string(i));
        const std::vector<std::string> before = listDirectory(dir.path());
        std::ostringstream warnings;
        try
        {
            Timer::assembleVideo(dir.path() + "/", dir.path() + "/", 5, warnings);
            ADD_FAILURE() << c.what << ": wrote a video";
        }
        catch (const Poco::ApplicationException& e)
        {
            EXPECT_EQ(e.message(), "Less than 2 pictures in directory!") << c.what;
        }
        EXPECT_EQ(listDirectory(dir.path()), before) << c.what;
    }
}

TEST(VideoAssembly, VideoGoesWhereThePrefixPointsAndReplacesAnEarlierOne)
{
    TempDir dir;
    const std::string out = dir / "out";
    Poco::File(out + "/.pictures").createDirectories();
    savePicture(out + "/.pictures", "05");
    savePicture(out + "/.pictures", "07");
    const std::string video = out + "/" + day + "05 - " + day + "07.avi";
    writeFile(video, "an earlier, broken video");

    std::ostringstream warnings;
    EXPECT_EQ(Timer::assembleVideo(out + "/.pictures/", out + "/", 5, warnings).video, video);
    EXPECT_EQ(listDirectory(out), (std::vector<std::string>{".pictures", day + "05 - " + day + "07.avi"}));
    EXPECT_EQ(decodeFrames(video, 5, cv::Size(64, 48)).size(), 2u);
}

TEST(VideoAssembly, OutputThatCannotBeWrittenLeavesNothingBehind)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    Poco::File(pictures).createDirectory();
    savePicture(pictures, "05");
    savePicture(pictures, "07");
    writeFile(dir / "file", "");
    const std::vector<std::string> before = listDirectory(dir.path());

    for (const std::string& prefix : {dir / "missing/", dir / "file/"})
    {
        std::ostringstream warnings;
        try
        {
            Timer::assembleVideo(pictures + "/", prefix, 5, warnings);
            ADD_FAILURE() << prefix << ": wrote a video";
        }
        catch (const Poco::ApplicationException& e)
        {
            EXPECT_EQ(e.message(), "Video could not be opened!") << prefix;
        }
        EXPECT_EQ(listDirectory(dir.path()), before);
        EXPECT_EQ(listDirectory(pictures).size(), 2u);
    }

    std::ostringstream warnings;
    EXPECT_THROW(Timer::assembleVideo(dir.path() + "/missing/", dir.path() + "/", 5, warnings),
                 Poco::FileNotFoundException);
}

// Timelapses started from the shell share the picture directory and write
// the same videos, each on its own timer thread.
TEST(VideoAssembly, TwoAssembliesOfOneDirectoryAtOnce)
{
    TempDir dir;
    const std::string pictures = dir / ".pictures";
    Poco::File(pictures).createDirectory();
    std::vector<std::string> paths;
    for (const char* seconds : {"05", "06", "07"})
        paths.push_back(savePicture(pictures, seconds));

    std::ostringstream warnings[2];
    std::thread other(
        [&]
        {
            try
            {
                Timer::assembleVideo(pictures + "/", dir.path() + "/", 5, warnings[1]);
            }
            catch (const Poco::Exception& e)
            {
                ADD_FAILURE() << e.displayText();
            }
        });
    Timer::assembleVideo(pictures + "/", dir.path() + "/", 5, warnings[0]);
    other.join();

    EXPECT_EQ(listDirectory(dir.path()),
              (std::vector<std::string>{".pictures", day + "05 - " + day + "07.avi"}));
    expectFramesArePictures(dir / (day + "05 - " + day + "07.avi"), 5, paths);
}
