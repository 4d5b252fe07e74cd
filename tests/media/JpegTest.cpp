/*
 * Checks the JPEG helpers against pictures encoded on the spot from random noise, and against
 * copies damaged at chosen markers. Three strengths of check are told apart: reading a frame
 * demands a complete file, reading a header needs only an intact frame header, and the budget
 * check compares the size claimed there with a pixel limit. The remaining tests cover restoring
 * Huffman tables and decoding at reduced scale, including into a buffer that is used again.
 */
#include "media/Jpeg.h"

#include "media/JpegDecoder.h"
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <optional>
#include <tuple>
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

// The upper bound of randu is exclusive, so samples run from 0 to 255. Successive calls continue
// one random sequence, so two pictures of the same size still differ. Note that cv::Mat takes rows
// first, hence height before width.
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
    // Sizes such as 33 by 17 are no multiple of a JPEG block, so the result must be the true
    // picture size and not the padded one.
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
    // Takes the first bytes of the good file; size must not exceed its length, since the iterators
    // are not checked.
    const auto cut = [&good](std::size_t size) { return Bytes(good.begin(), good.begin() + size); };
    // Everything up to the first scan's header, then an end marker: headers
    // without picture data.
    Bytes headersOnly = good;
    // The search starts at 2 to skip the start marker FF D8 and stops at the first FF DA, which
    // opens the scan.
    for (std::size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA)
        {
            headersOnly = cut(i);
            break;
        }
    // With the end marker in place, the refusal has to come from the missing scan and not from a
    // missing end.
    headersOnly.insert(headersOnly.end(), {0xFF, 0xD9});
    Bytes noFrameHeader = good;
    // Only the marker byte changes, so the segment keeps its valid length and a reader can step
    // over it. No break is needed: inside scan data an FF is followed by 00 or a restart marker,
    // never by C0.
    for (std::size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0)
            noFrameHeader[i + 1] = 0xE5; // the frame header becomes an application segment
    Bytes zeroHeight = good;
    // From the FF at i, the marker takes two bytes, the segment length two and the sample
    // precision one, so the height lies at i + 5 and i + 6.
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
    // The control case: if the untouched picture were refused too, the refusals below would prove
    // nothing.
    ASSERT_TRUE(read(good));
    for (const auto& [what, bytes] : cases)
        EXPECT_FALSE(read(bytes)) << what;
}

TEST(Jpeg, FramesOfOneVideoMustAgreeInSizeAndComponents)
{
    const auto frame = [](int width, int height, int type)
    { return *read(encode(noise(width, height, type))); };
    // The second comparison swaps the sides, so the pixel count is equal and only the shape
    // differs; the third keeps the size and changes only the number of components.
    const Jpeg::Frame first = frame(64, 48, CV_8UC3);
    EXPECT_TRUE(first.sameFormat(frame(64, 48, CV_8UC3)));
    EXPECT_FALSE(first.sameFormat(frame(48, 64, CV_8UC3)));
    EXPECT_FALSE(first.sameFormat(frame(64, 48, CV_8UC1)));
}

TEST(Jpeg, MissingHuffmanTablesAreTheStandardOnes)
{
    // The encoder codes with the standard tables; without them the bytes are
    // what a webcam sends, and with ours back they must decode as before.
    cv::Mat image = noise(160, 120, CV_8UC3);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
    // The three encodings vary what surrounds the tables: default quality, stronger quantisation,
    // and restart markers within the scan.
    for (const Bytes& original : {encode(image), encode(image, {cv::IMWRITE_JPEG_QUALITY, 40}),
                                  encode(image, {cv::IMWRITE_JPEG_RST_INTERVAL, 4})})
    {
        ASSERT_TRUE(Jpeg::hasHuffmanTables(original.data(), original.size()));
        EXPECT_EQ(Jpeg::withHuffmanTables(original), original) << "whole JPEGs stay as they are";

        const Bytes bare = TestSupport::withoutHuffmanTables(original);
        ASSERT_LT(bare.size(), original.size());
        // Missing tables do not make a JPEG incomplete: the frame is still read, and only
        // hasHuffmanTables tells the difference.
        ASSERT_TRUE(read(bare));
        EXPECT_FALSE(Jpeg::hasHuffmanTables(bare.data(), bare.size()));

        const Bytes whole = Jpeg::withHuffmanTables(bare);
        EXPECT_TRUE(Jpeg::hasHuffmanTables(whole.data(), whole.size()));
        ASSERT_TRUE(read(whole));
        const cv::Mat expected = cv::imdecode(original, cv::IMREAD_COLOR);
        const cv::Mat decoded = cv::imdecode(whole, cv::IMREAD_COLOR);
        ASSERT_EQ(decoded.size(), expected.size());
        // NORM_INF is the largest difference of any sample, so 0 demands identical pixels.
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0) << "the same pixels";
    }
    // Bytes that do not parse are left alone.
    const Bytes garbage = {0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xD9};
    EXPECT_EQ(Jpeg::withHuffmanTables(garbage), garbage);
}

TEST(Jpeg, DecodesAtTheSmallestScaleThatIsWideEnough)
{
    cv::Mat image = noise(1280, 720, CV_8UC3);
    cv::GaussianBlur(image, image, cv::Size(9, 9), 0);
    const Bytes jpeg = encode(image);
    struct Case
    {
        int width;
        bool grey;
        cv::Size expected;
    };
    // The expected sizes are eighths of 1280x720. Width 300 gets 2/8, which is 320, because 1/8
    // gives only 160; 321 just misses 320 and gets 3/8, which is 480; 1200 exceeds 7/8, which is
    // 1120, and gets the full size. Width 0 asks for the full size, and 5000 shows that pictures
    // are not enlarged.
    for (const Case& c :
         {Case{0, false, {1280, 720}}, Case{320, true, {320, 180}}, Case{300, true, {320, 180}},
          Case{321, false, {480, 270}}, Case{640, false, {640, 360}}, Case{1200, false, {1280, 720}},
          Case{5000, true, {1280, 720}}})
    {
        const cv::Mat decoded = Jpeg::decodeScaled(jpeg.data(), jpeg.size(), c.width, c.grey);
        EXPECT_EQ(decoded.size(), c.expected) << c.width;
        EXPECT_EQ(decoded.channels(), c.grey ? 1 : 3) << c.width;
        // Close to the full picture scaled down, in every part of it.
        cv::Mat reference;
        cv::resize(image, reference, c.expected, 0, 0, cv::INTER_AREA);
        if (c.grey)
            cv::cvtColor(reference, reference, cv::COLOR_BGR2GRAY);
        // The sum of absolute differences divided by the number of samples is the mean error per
        // sample, which must stay below 6 of 255.
        EXPECT_LT(
            cv::norm(decoded, reference, cv::NORM_L1) / double(reference.total() * reference.channels()), 6)
            << c.width;
    }
    // A JPEG without tables decodes too; what is no JPEG gives nothing.
    const Bytes bare = TestSupport::withoutHuffmanTables(jpeg);
    EXPECT_EQ(Jpeg::decodeScaled(bare.data(), bare.size(), 320, true).size(), cv::Size(320, 180));
    // The 300 byte piece may or may not yield a picture, so both outcomes are accepted, but a
    // picture must have the scaled size.
    for (const Bytes& bad : {Bytes{}, Bytes{0xFF, 0xD8, 0xFF, 0xD9}, Bytes(jpeg.begin(), jpeg.begin() + 300)})
    {
        const cv::Mat decoded = Jpeg::decodeScaled(bad.data(), bad.size(), 320, true);
        EXPECT_TRUE(decoded.empty() || decoded.size() == cv::Size(320, 180)) << bad.size();
    }
}

TEST(Jpeg, DecodesEveryFrameIntoTheSameBuffer)
{
    const Bytes first = encode(noise(640, 480, CV_8UC3));
    const Bytes second = encode(noise(640, 480, CV_8UC3));
    const Bytes other = encode(noise(1280, 720, CV_8UC3));
    cv::Mat buffer;
    // At width 320 the 640x480 picture is decoded at half size, 320x240. The result must equal
    // that of the overload that returns a new matrix.
    ASSERT_TRUE(Jpeg::decodeScaled(first.data(), first.size(), 320, true, Jpeg::maxFilePixels, buffer));
    EXPECT_EQ(cv::norm(buffer, Jpeg::decodeScaled(first.data(), first.size(), 320, true), cv::NORM_INF), 0);
    // The next frame of the size overwrites the pixels in place, all of them.
    const unsigned char* pixels = buffer.data;
    ASSERT_TRUE(Jpeg::decodeScaled(second.data(), second.size(), 320, true, Jpeg::maxFilePixels, buffer));
    EXPECT_EQ(buffer.data, pixels);
    EXPECT_EQ(cv::norm(buffer, Jpeg::decodeScaled(second.data(), second.size(), 320, true), cv::NORM_INF), 0);
    // Another size or type gets pixels of its own; what is no JPEG, nothing.
    ASSERT_TRUE(Jpeg::decodeScaled(other.data(), other.size(), 320, false, Jpeg::maxFilePixels, buffer));
    // Here 1280x720 shrinks to a quarter, so both the size and the channel count differ from what
    // the buffer held.
    EXPECT_EQ(buffer.size(), cv::Size(320, 180));
    EXPECT_EQ(buffer.type(), CV_8UC3);
    const Bytes bad = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_FALSE(Jpeg::decodeScaled(bad.data(), bad.size(), 320, true, Jpeg::maxFilePixels, buffer));
}

TEST(Jpeg, TheFrameHeadersClaimIsCheckedAgainstTheBudgetBeforeDecoding)
{
    // The budget counts pixels and is inclusive: 1000x1000 just fits, while 1000x1001 is 1,001,000
    // and does not.
    constexpr unsigned long long budget = 1000 * 1000;
    const Bytes picture = encode(noise(64, 48, CV_8UC3));
    // Where its frame header starts (the quantisation tables before it hold
    // no 0xFF at the default quality).
    const Bytes sof0 = {0xFF, 0xC0};
    // The position is needed for cutting inside the header: sof + 8 keeps the marker, length,
    // precision and height but only one of the two width bytes.
    const auto sof = std::search(picture.begin(), picture.end(), sof0.begin(), sof0.end());
    ASSERT_NE(sof, picture.end());
    struct Case
    {
        const char* what;
        Bytes bytes;
        bool readable; // readHeader tells the claimed size
        bool within;
    };
    const Case cases[] = {
        {"at the budget, baseline", TestSupport::jpegBomb(1000, 1000, false), true, true},
        {"at the budget, progressive", TestSupport::jpegBomb(1000, 1000, true), true, true},
        {"below it", TestSupport::jpegBomb(999, 1000, true), true, true},
        {"one row above it", TestSupport::jpegBomb(1000, 1001, false), true, false},
        {"16000x16000, progressive", TestSupport::jpegBomb(16000, 16000, true), true, false},
        {"65535x65535, baseline", TestSupport::jpegBomb(65535, 65535, false), true, false},
        {"cut short after the header", Bytes(picture.begin(), picture.end() - 100), true, true},
        {"cut short in the header", Bytes(picture.begin(), sof + 8), false, false},
        {"no JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, false, false},
        {"no frame header before the scan", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}, false,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Jpeg::readHeader(c.bytes.data(), c.bytes.size()).has_value(), c.readable);
        EXPECT_EQ(Jpeg::withinBudget(c.bytes.data(), c.bytes.size(), budget), c.within);
        // Over the budget nothing is decoded; within it the decoder reads
        // what the data holds.
        const cv::Mat decoded = Jpeg::decodeScaled(c.bytes.data(), c.bytes.size(), 0, true, budget);
        // Within the budget either outcome passes, because the data behind a valid header may be
        // too short to give a picture.
        EXPECT_TRUE(c.within || decoded.empty());
    }
    // The header's place is found by walking the segments before it.
    const auto header = Jpeg::readHeader(picture.data(), picture.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 64);
    EXPECT_EQ(header->height, 48);
    // The files' budget holds an 8K picture and refuses the bombs.
    for (const auto& [width, height, within] :
         {std::tuple<int, int, bool>{7680, 4320, true}, {16000, 16000, false}, {30000, 30000, false}})
    {
        // 7680x4320 is about 33 million pixels, while 16000x16000 is already 256 million.
        const Bytes bomb = TestSupport::jpegBomb(width, height);
        EXPECT_EQ(Jpeg::withinBudget(bomb.data(), bomb.size(), Jpeg::maxFilePixels), within) << width;
    }
    const Bytes bomb = TestSupport::jpegBomb(30000, 30000);
    // No budget is passed here, so the refusal comes from the function's own limit. Asking for a
    // width of 160 does not help, as the claimed 900 million pixels count and not the scaled size.
    EXPECT_TRUE(Jpeg::decodeScaled(bomb.data(), bomb.size(), 160, false).empty());
}
