/*
 * Makes pictures for tests and checks the videos built from them. The makers encode generated
 * images in memory or write them under time-stamped names; the finders pick files by the form of
 * those names. expectVideosCoverPictures() brings the two together: it derives from a video's name
 * which pictures it should hold, then decodes it to count them. It relies on the fixed width of
 * the stamps, which makes the order of names the order of time.
 */
#include "tests/support/Pictures.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Timespan.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "tests/support/Process.h"

namespace TestSupport
{
// The image is encoded once, so all files have the same bytes and differ only in name. The names
// returned are without dir.
std::vector<std::string> writePictures(const std::string& dir, const cv::Mat& image, int count)
{
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", image, jpeg);
    std::vector<std::string> names;
    Poco::DateTime time(2016, 1, 2, 3, 4, 5);
    for (int i = 0; i < count; ++i)
    {
        const std::string name = "IMG_" + Poco::DateTimeFormatter::format(time, "%Y%m%dT%H%M%SZ") + ".jpg";
        std::ofstream(dir + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        names.push_back(name);
        // Stamps have a resolution of one second, so a smaller step would give two pictures the
        // same name.
        time += Poco::Timespan(1, 0);
    }
    return names;
}

cv::Mat testImage(int width, int height, int seed)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed) + 1);
    // The upper bound is exclusive, so 256 lets values reach 255. The generator depends on the
    // seed alone: the same seed and size give the same image again.
    rng.fill(image, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

VideoInfo readVideo(const std::string& path)
{
    VideoInfo info;
    cv::VideoCapture capture(path);
    // A video that cannot be opened gives zero frames and an empty code, which a caller's
    // comparison then reports.
    if (!capture.isOpened())
        return info;
    info.fps = capture.get(cv::CAP_PROP_FPS);
    const int code = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    // The code holds its first letter in the lowest byte: 0x47504A4D gives 4D, 4A, 50, 47, which
    // is "MJPG".
    for (int i = 0; i < 4; ++i)
        info.fourcc += static_cast<char>((code >> (8 * i)) & 0xFF);
    cv::Mat frame;
    while (capture.read(frame))
    {
        info.size = frame.size();
        ++info.frames;
    }
    return info;
}
std::vector<std::string> filesMatching(const std::string& dir, const std::string& pattern)
{
    const std::regex form(pattern);
    std::vector<std::string> found;
    for (const std::string& name : listDirectory(dir))
    {
        // The whole name must match, not a part of it. The sorted order comes from
        // listDirectory().
        if (std::regex_match(name, form))
            found.push_back(name);
    }
    return found;
}

std::vector<std::string> videosIn(const std::string& dir)
{
    return filesMatching(dir, R"(\d{8}T\d{6} - \d{8}T\d{6}\.avi)");
}

std::vector<std::string> picturesIn(const std::string& dir)
{
    // Listing a folder that does not exist throws, so that case is answered first.
    if (!Poco::File(dir).exists())
        return {};
    return filesMatching(dir, R"(IMG_\d{8}T\d{6}Z\.jpg)");
}

std::vector<std::string> clipsIn(const std::string& dir)
{
    return Poco::File(dir).exists() ? videosIn(dir) : std::vector<std::string>();
}

std::vector<unsigned char> jpegOf(const cv::Mat& image)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes);
    return bytes;
}

void expectVideosCoverPictures(const std::string& videoDir, const std::string& pictureDir, double fps)
{
    const auto pictures = filesMatching(pictureDir, R"(IMG_\d{8}T\d{6}Z\.jpg)");
    EXPECT_EQ(pictures.size(), listDirectory(pictureDir).size()) << "stray files in " << pictureDir;
    ASSERT_FALSE(pictures.empty());
    for (const std::string& video : videosIn(videoDir))
    {
        // Both stamps have 15 characters. A picture's starts after the 4 of "IMG_"; a video's
        // second one starts at 18, after the first and the 3 of " - ".
        EXPECT_EQ(video.substr(0, 15), pictures.front().substr(4, 15)) << video;
        const auto last =
            std::find_if(pictures.begin(), pictures.end(),
                         [&](const std::string& p) { return p.substr(4, 15) == video.substr(18, 15); });
        ASSERT_NE(last, pictures.end()) << video;
        const auto info = readVideo(videoDir + "/" + video);
        // With the last picture at index 2, the video must hold 3 frames: the first picture, the
        // last and all between.
        EXPECT_EQ(info.frames, last - pictures.begin() + 1) << video;
        EXPECT_DOUBLE_EQ(info.fps, fps) << video;
        EXPECT_EQ(info.fourcc, "MJPG") << video;
    }
    // Temporary files are known by a leading dot and ".tmp" somewhere after it.
    EXPECT_TRUE(filesMatching(videoDir, R"(\..*\.tmp.*)").empty()) << "temporary file left in " << videoDir;
    EXPECT_TRUE(filesMatching(pictureDir, R"(\..*\.tmp.*)").empty())
        << "temporary file left in " << pictureDir;
}
std::vector<std::vector<unsigned char>> bombsAmongGoodFrames()
{
    std::vector<std::vector<unsigned char>> frames;
    // Three claims with three good frames and a bomb each make 12 frames. The seeds repeat, so the
    // good frames are the same in each round.
    for (const int claim : {16000, 30000, 65000})
    {
        for (int seed = 1; seed <= 3; ++seed)
        {
            frames.emplace_back();
            cv::imencode(".jpg", testImage(160, 120, seed), frames.back());
        }
        frames.push_back(jpegBomb(claim, claim));
    }
    return frames;
}

std::vector<unsigned char> jpegBomb(int width, int height, bool progressive)
{
    std::vector<unsigned char> bytes;
    std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 50};
    if (progressive)
        params.insert(params.end(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // Only 32x32 pixels are really encoded, which keeps the file small whatever size it claims.
    cv::imencode(".jpg", testImage(32, 32, 7), bytes, params);
    // Segment by segment to the SOF0 or SOF2 one: marker, length,
    // precision, height, width.
    for (std::size_t i = 2; i + 9 < bytes.size(); i += 2 + std::size_t((bytes[i + 2] << 8) | bytes[i + 3]))
    {
        // 0xC0 is the frame header of a baseline JPEG, 0xC2 that of a progressive one.
        if (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)
        {
            // Marker and length take 2 bytes each and the precision 1, so the height starts at i +
            // 5. Values are big-endian: 16000 is written as 3E 80. Two bytes hold at most 65535.
            bytes[i + 5] = static_cast<unsigned char>(height >> 8);
            bytes[i + 6] = static_cast<unsigned char>(height & 0xFF);
            bytes[i + 7] = static_cast<unsigned char>(width >> 8);
            bytes[i + 8] = static_cast<unsigned char>(width & 0xFF);
            return bytes;
        }
    }
    // Reached only when no frame header was found: the test is marked as failed and the bytes go
    // back unpatched.
    ADD_FAILURE() << "no frame header";
    return bytes;
}

} // namespace TestSupport
