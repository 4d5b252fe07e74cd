#include "tests/web/WebProgram.h"

#include "tests/support/Http.h"
#include "tests/support/Sources.h"

using TestSupport::httpRequest;

#include <Poco/JSON/Array.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>

namespace
{
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back (256 MB by default) to catch late
// uses, so the program grows by that much however flat its own use is.
constexpr long allowedGrowthKb = 320 * 1024;
#else
constexpr long allowedGrowthKb = 32 * 1024;
#endif

// The resident memory of a process, in kB.
long residentKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

int taken(WebProgram& program)
{
    return program.status()->getArray("timelapses")->getObject(0)->getValue<int>("taken");
}
} // namespace

TEST(WebLoad, ManyStreamsAndAStalledClientHoldUpNobody)
{
    WebProgram program(TestSupport::plainPipeline("smpte", 320, 240),
                       "http.max-clients = 32\nhttp.max-clients-per-address = 64");
    const std::uint16_t port = program.port();
    ASSERT_EQ(httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
                          R"({"start": 0, "intervalSnap": 300, "intervalCreate": 2000, "fps": 5})")
                  .status,
              201);

    // Asks for the stream and never reads: its socket's buffers fill up.
    Poco::Net::StreamSocket stalled(Poco::Net::SocketAddress::IPv4);
    stalled.setReceiveBufferSize(4096);
    stalled.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    const std::string request =
        "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    stalled.sendBytes(request.data(), static_cast<int>(request.size()));

    std::vector<std::unique_ptr<TestSupport::MjpegClient>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<TestSupport::MjpegClient>(port, "/stream.mjpg"));
    for (auto& client : clients)
        ASSERT_TRUE(client->next()) << "a first frame";

    const long memoryBefore = residentKb(program.process().pid());
    const int takenBefore = taken(program);
    std::vector<int> frames(clients.size(), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until)
    {
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            const auto part = clients[i]->next();
            ASSERT_TRUE(part) << "client " << i << " stopped getting frames";
            EXPECT_FALSE(cv::imdecode(std::vector<unsigned char>(part->body.begin(), part->body.end()),
                                      cv::IMREAD_COLOR)
                             .empty());
            ++frames[i];
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_GE(frames[i], 3) << "client " << i;
    EXPECT_GE(taken(program) - takenBefore, 2) << "the timelapse goes on";
    const long memoryAfter = residentKb(program.process().pid());
    EXPECT_LT(memoryAfter - memoryBefore, allowedGrowthKb)
        << memoryBefore << " kB before, " << memoryAfter << " kB after";

    // The others gone, the stalled client is dropped too, though it stays
    // connected: nothing holds the stream open.
    clients.clear();
    EXPECT_TRUE(TestSupport::waitFor([&] { return program.status()->getValue<int>("streamClients") == 0; }));
    const auto result = program.quit();
    EXPECT_EQ(result.status, 0) << result.err;
}
