#include "media/Jpeg.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <optional>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

Bytes encode(const cv::Mat& image, const std::vector<int>& params = {})
{
    Bytes bytes;
    cv::imencode(".jpg", image, bytes, params);
    return bytes;
}

std::optional<Jpeg::Frame> read(const Bytes& bytes)
{
    return Jpeg::readFrame(bytes.data(), bytes.size());
}

cv::Mat noise(int width, int height, int type)
{
    cv::Mat image(height, width, type);
    cv::randu(image, 0, 256);
    return image;
}
} // namespace

TEST(Jpeg, ReadsTheFrameHeaderOfCompleteJpegs)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        int width, height, components;
    };
    const Case cases[] = {
        {"colour", encode(noise(64, 48, CV_8UC3)), 64, 48, 3},
        {"grey", encode(noise(33, 17, CV_8UC1)), 33, 17, 1},
        {"progressive", encode(noise(64, 48, CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 64, 48, 3},
    };
    for (const Case& c : cases)
    {
        const auto frame = read(c.bytes);
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(frame->width, c.width) << c.what;
        EXPECT_EQ(frame->height, c.height) << c.what;
        EXPECT_EQ(frame->components, c.components) << c.what;
    }
}

TEST(Jpeg, RefusesWhatIsNotACompleteJpeg)
{
    const Bytes good = encode(noise(64, 48, CV_8UC3));
    const auto cut = [&good](std::size_t size) { return Bytes(good.begin(), good.begin() + size); };
    // Everything up to the first scan's header, then an end marker: headers
    // without picture data.
    Bytes headersOnly = good;
    for (std::size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA)
        {
            headersOnly = cut(i);
            break;
        }
    headersOnly.insert(headersOnly.end(), {0xFF, 0xD9});
    Bytes noFrameHeader = good;
    for (std::size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0)
            noFrameHeader[i + 1] = 0xE5; // the frame header becomes an application segment
    Bytes zeroHeight = good;
    for (std::size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0)
            zeroHeight[i + 5] = zeroHeight[i + 6] = 0;
    Bytes png;
    cv::imencode(".png", noise(8, 8, CV_8UC3), png);

    const std::pair<const char*, Bytes> cases[] = {
        {"zero bytes", {}},
        {"only the markers", {0xFF, 0xD8, 0xFF, 0xD9}},
        {"cut in the middle", cut(good.size() / 2)},
        {"end marker missing", cut(good.size() - 2)},
        {"cut in the headers",
         [&]
         {
             Bytes b = cut(30);
             b.insert(b.end(), {0xFF, 0xD9});
             return b;
         }()},
        {"no scan", headersOnly},
        {"no frame header", noFrameHeader},
        {"height 0", zeroHeight},
        {"a PNG", png},
    };
    ASSERT_TRUE(read(good));
    for (const auto& [what, bytes] : cases)
        EXPECT_FALSE(read(bytes)) << what;
}

TEST(Jpeg, FramesOfOneVideoMustAgreeInSizeAndComponents)
{
    const auto frame = [](int width, int height, int type)
    { return *read(encode(noise(width, height, type))); };
    const Jpeg::Frame first = frame(64, 48, CV_8UC3);
    EXPECT_TRUE(first.sameFormat(frame(64, 48, CV_8UC3)));
    EXPECT_FALSE(first.sameFormat(frame(48, 64, CV_8UC3)));
    EXPECT_FALSE(first.sameFormat(frame(64, 48, CV_8UC1)));
}
