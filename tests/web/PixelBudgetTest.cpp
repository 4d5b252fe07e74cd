#include "tests/support/Http.h"
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/web/WebProgram.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

using TestSupport::httpRequest;

namespace
{
// Peak memory of a process so far, in bytes (VmHWM).
long long peakMemory(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Well above what the program needs for a 160x120 camera and its page, and
// a small share of what one bomb decoded in full would take (gigabytes).
constexpr long long memoryBound = 200ll << 20;

} // namespace

// JPEGs of about a kilobyte whose headers claim 16000x16000 to 65000x65000
// pixels, from the camera between good frames and planted among the
// pictures: refused before decoding, memory bounded, pictures still taken,
// one log line, and SIGTERM ends the program at once.
TEST(PixelBudget, JpegBombsFromTheCameraAndAmongThePicturesLeaveMemoryBounded)
{
    const auto frames = TestSupport::bombsAmongGoodFrames();
    for (std::size_t bomb = 3; bomb < frames.size(); bomb += 4)
        ASSERT_LT(frames[bomb].size(), 2048u);
    const TestSupport::MjpegServer camera(frames);
    WebProgram program(camera.url(), "", {"-t", "0,300,3600000,5"});
    const std::string pictures = program.dir() / ".pictures";
    const auto taken = [&] {
        return Poco::File(pictures).exists() ? TestSupport::filesMatching(pictures, R"(IMG_.*\.jpg)").size()
                                             : 0;
    };
    // Two rounds of the camera's bombs, and pictures throughout.
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        { return program.status()->getObject("camera")->getValue<std::uint64_t>("oversizedFrames") >= 6; }))
        << program.process().err();
    ASSERT_TRUE(TestSupport::waitFor([&] { return taken() >= 4; })) << program.process().err();
    EXPECT_EQ(program.status()->getObject("camera")->getValue<std::string>("state"), "open");

    // Planted among the pictures: a thumbnail is refused, the picture
    // itself sent as it is.
    for (const int claim : {16000, 30000, 65000})
    {
        SCOPED_TRACE(claim);
        const std::vector<unsigned char> bomb = TestSupport::jpegBomb(claim, claim);
        // Named after the camera's, so that they sort after them.
        const std::string name = "IMG_2099010" + std::to_string(claim / 10000) + "T030405Z.jpg";
        std::ofstream(pictures + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bomb.data()), std::streamsize(bomb.size()));
        EXPECT_EQ(httpRequest(program.port(), "GET", "/pictures/" + name + "?width=160").status, 404);
        const auto whole = httpRequest(program.port(), "GET", "/pictures/" + name);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, std::string(bomb.begin(), bomb.end()));
    }
    // The good pictures still get theirs.
    const std::string good = TestSupport::filesMatching(pictures, R"(IMG_20[2-8].*\.jpg)").front();
    const auto thumbnail = httpRequest(program.port(), "GET", "/pictures/" + good + "?width=160");
    EXPECT_EQ(thumbnail.status, 200);

    const long long peak = peakMemory(program.process().pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, memoryBound) << "peak " << (peak >> 20) << " MB";

    // Ends by itself: wait() kills it only after a minute, and says so.
    program.process().signal(SIGTERM);
    const auto result = program.process().wait(std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(TestSupport::occurrences(result.err, "Camera frame refused: "), 1u) << result.err;
    EXPECT_EQ(TestSupport::occurrences(result.err, "Camera lost"), 0u) << result.err;
}
