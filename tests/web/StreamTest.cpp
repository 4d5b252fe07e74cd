/*
 * Plays a fake network camera to the program and checks what viewers of the live stream receive.
 * Camera builds the JPEGs, serves them and keeps the set of bytes a viewer may get; WebProgram is
 * pointed at its address, and MjpegClient reads the parts. A part whose bytes are in that set was
 * passed on as it came, while one outside it was encoded anew. The first test covers whole, scaled
 * and slowed streams and refused parameters, the second the drawn band.
 */
#include "tests/web/WebProgram.h"

#include "media/Jpeg.h"
#include "tests/support/Http.h"
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Sources.h"

#include <Poco/NumberParser.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <set>

using TestSupport::httpRequest;
using TestSupport::MjpegClient;

namespace
{
using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Bytes that are no picture give an empty Mat, so a size comparison fails on them too.
cv::Mat decode(const std::string& jpeg)
{
    return cv::imdecode(bytes(jpeg), cv::IMREAD_COLOR);
}

// A network camera of 320x240 frames, every other one without Huffman
// tables; expected holds each frame as a viewer must get it.
struct Camera
{
    explicit Camera(bool white = false)
    {
        for (int seed = 1; seed <= 4; ++seed)
        {
            const cv::Mat image = white ? cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(255))
                                        : TestSupport::testImage(320, 240, seed);
            Bytes jpeg;
            cv::imencode(".jpg", image, jpeg);
            // Frames 2 and 4 go out without tables, and expected holds them with the tables put
            // back. With white set, the repeated image gives equal bytes, so the set holds fewer
            // entries than the four frames sent.
            if (seed % 2 == 0)
                jpeg = TestSupport::withoutHuffmanTables(jpeg);
            sent.push_back(jpeg);
            expected.insert(Jpeg::withHuffmanTables(jpeg));
        }
        server = std::make_unique<TestSupport::MjpegServer>(sent);
    }
    std::vector<Bytes> sent;
    std::set<Bytes> expected;
    std::unique_ptr<TestSupport::MjpegServer> server;
};
} // namespace

TEST(Stream, PassesTheCamerasOwnJpegsAndScalesOncePerWidth)
{
    const Camera camera;
    WebProgram program(camera.server->url());
    const std::uint16_t port = program.port();

    MjpegClient stream(port, "/stream.mjpg");
    ASSERT_EQ(stream.status(), 200);
    std::set<Bytes> seen;
    // Ends as soon as each distinct frame has been seen; 40 parts is the bound if one never comes.
    for (int i = 0; i < 40 && seen.size() < camera.expected.size(); ++i)
    {
        const auto part = stream.next();
        ASSERT_TRUE(part) << program.process().err();
        EXPECT_EQ(camera.expected.count(bytes(part->body)), 1u) << "part " << i << " is the camera's JPEG";
        seen.insert(bytes(part->body));
        EXPECT_EQ(decode(part->body).size(), cv::Size(320, 240));
    }
    EXPECT_EQ(seen, camera.expected) << "whole, with the tables a frame left out";

    // Two phones asking for one width and a third for another; the full
    // stream goes on beside them.
    MjpegClient phone(port, "/stream.mjpg?width=160");
    MjpegClient other(port, "/stream.mjpg?width=160");
    MjpegClient narrow(port, "/stream.mjpg?width=100");
    // Heights follow from the 4:3 frame: 240 * 160 / 320 = 120 and 240 * 100 / 320 = 75.
    const std::pair<MjpegClient*, cv::Size> scaled[] = {
        {&phone, cv::Size(160, 120)}, {&other, cv::Size(160, 120)}, {&narrow, cv::Size(100, 75)}};
    for (const auto& [client, size] : scaled)
    {
        ASSERT_EQ(client->status(), 200);
        for (int i = 0; i < 3; ++i)
        {
            const auto part = client->next();
            ASSERT_TRUE(part);
            const cv::Mat image = decode(part->body);
            EXPECT_EQ(image.size(), size);
        }
    }
    // This client read nothing while the scaled ones were served, and its next part must still be
    // an unscaled camera frame.
    const auto full = stream.next();
    ASSERT_TRUE(full);
    EXPECT_EQ(camera.expected.count(bytes(full->body)), 1u);
    // A width at or above the frame's is the frame as it is.
    MjpegClient wide(port, "/stream.mjpg?width=4000");
    const auto wideness = wide.next();
    ASSERT_TRUE(wideness);
    EXPECT_EQ(camera.expected.count(bytes(wideness->body)), 1u);

    for (const char* width : {"", "0", "15", "8193", "99999999999", "+160", "-160", "160.0", "1e3", "%20160",
                              "160%20", "0x10", "abc"})
        EXPECT_EQ(httpRequest(port, "GET", std::string("/stream.mjpg?width=") + width).status, 400) << width;

    // Fewer pictures a second, for mobile data: two a second are half a
    // second apart or more by their capture times.
    MjpegClient slow(port, "/stream.mjpg?width=160&fps=2");
    ASSERT_EQ(slow.status(), 200);
    double before = 0;
    // Four parts give three gaps. The nominal gap is 1 / 2 = 0.5 s, and 0.45 leaves a little room
    // in the stamps.
    for (int i = 0; i < 4; ++i)
    {
        const auto part = slow.next();
        ASSERT_TRUE(part);
        EXPECT_EQ(decode(part->body).size(), cv::Size(160, 120));
        const double stamp = Poco::NumberParser::parseFloat(part->headers.get("X-Timestamp", "0"));
        if (i > 0)
        {
            EXPECT_GE(stamp - before, 0.45) << "part " << i;
        }
        before = stamp;
    }
    for (const char* fps : {"0", "61", "-1", "1.5", "abc"})
        EXPECT_EQ(httpRequest(port, "GET", std::string("/stream.mjpg?fps=") + fps).status, 400) << fps;
    EXPECT_EQ(program.quit().status, 0);
}

TEST(Stream, TheBandIsDrawnWhenAsked)
{
    const Camera camera(true);
    WebProgram program(camera.server->url(), "stream.band = true");
    for (const char* path : {"/stream.mjpg", "/stream.mjpg?width=160"})
    {
        MjpegClient stream(program.port(), path);
        ASSERT_EQ(stream.status(), 200);
        for (int i = 0; i < 3; ++i)
        {
            const auto part = stream.next();
            ASSERT_TRUE(part) << path;
            // The band changes pixels, so even the full-width stream cannot pass the camera's
            // bytes through.
            EXPECT_EQ(camera.expected.count(bytes(part->body)), 0u) << "encoded anew, with the band";
            const cv::Mat image = decode(part->body);
            ASSERT_FALSE(image.empty());
            const int rows = image.rows;
            EXPECT_GT(TestSupport::meanBrightness(image, cv::Rect(0, 0, image.cols, rows / 2)), 200) << path;
            // Taken from the decoded height, as the loop sees two sizes: rows 238 and 239 at full
            // size, 118 and 119 at width 160.
            EXPECT_LT(TestSupport::meanBrightness(image, cv::Rect(0, rows - 2, image.cols, 2)), 60)
                << path << ": the band's bottom rows";
        }
    }
    EXPECT_EQ(program.quit().status, 0);
}
