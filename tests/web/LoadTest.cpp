#include "tests/web/WebProgram.h"

#include "web/Uptake.h"

#include "tests/support/Http.h"
#include "tests/support/Sources.h"

using TestSupport::httpRequest;

#include <Poco/JSON/Array.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <thread>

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

// Each window of ten seconds is judged on its own: a client is behind only
// when it kept the sending waiting for more than half of the window and took
// fewer than a tenth of the pictures offered.
TEST(Uptake, AClientThatKeepsTheSendingWaitingAndTakesLittleIsBehind)
{
    using Clock = Web::Uptake::Clock;
    using std::chrono::milliseconds;
    struct Case
    {
        const char* what;
        double fps;
        int pictures;          // sent evenly over the window
        milliseconds eachSend; // how long each send waited
        bool keepsUp;
    };
    const Case cases[] = {
        {"fast client", 10, 100, milliseconds(1), true},
        {"slow link, a picture a second", 10, 10, milliseconds(900), true},
        {"slow link, a picture every two seconds", 10, 5, milliseconds(1900), false},
        {"few pictures offered, none waited for", 10, 2, milliseconds(1), true},
        {"a 1 fps stream, one picture taken", 1, 1, milliseconds(9000), true},
        {"a 3 KB/s reader of 60 KB pictures", 10, 1, milliseconds(20000), false},
    };
    for (const Case& c : cases)
    {
        const Clock::time_point start{};
        Web::Uptake uptake(c.fps, start);
        const auto step = std::max<Clock::duration>(Web::Uptake::window / c.pictures, c.eachSend);
        bool keepsUp = true;
        Clock::time_point now = start;
        for (int i = 0; i < c.pictures; ++i)
        {
            now += step;
            keepsUp = uptake.sent(now - c.eachSend, now) && keepsUp;
        }
        // One more picture after the window, as the next send would end it.
        now = std::max(now, start + Web::Uptake::window) + milliseconds(1);
        keepsUp = uptake.sent(now - milliseconds(1), now) && keepsUp;
        EXPECT_EQ(keepsUp, c.keepsUp) << c.what;
    }
}

// Stream readers that take a few KB a second held every place for live
// views: now they give them back, and the owner's live view gets in.
TEST(WebLoad, StreamReadersThatDoNotKeepUpGiveTheirPlacesBack)
{
    WebProgram program(TestSupport::plainPipeline("smpte", 1280, 720), "http.max-clients = 2");
    const std::uint16_t port = program.port();
    const std::string request =
        "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<Poco::Net::StreamSocket> slow;
    for (int i = 0; i < 2; ++i)
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.setReceiveBufferSize(4096);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        socket.setReceiveTimeout(Poco::Timespan(0, 1000));
        slow.push_back(socket);
    }
    // Until they are streams they take the page's two places: asked too
    // early, the status is refused.
    ASSERT_TRUE(TestSupport::waitFor([&] {
        const auto reply = httpRequest(port, "GET", "/api/status");
        return reply.status == 200 && reply.body.find("\"streamClients\":2") != std::string::npos;
    })) << program.process().err();
    EXPECT_EQ(TestSupport::MjpegClient(port, "/stream.mjpg").status(), 503) << "both places are taken";

    // About 3 KB a second each, read in steps of a tenth of a second, until
    // the owner's live view is served.
    std::vector<bool> closed(slow.size(), false);
    std::unique_ptr<TestSupport::MjpegClient> owner;
    auto lastTry = std::chrono::steady_clock::now();
    const auto until = lastTry + std::chrono::seconds(120);
    char buffer[300];
    while (!owner && std::chrono::steady_clock::now() < until)
    {
        for (std::size_t i = 0; i < slow.size(); ++i)
        {
            if (closed[i])
                continue;
            try
            {
                closed[i] = slow[i].receiveBytes(buffer, sizeof buffer) == 0;
            }
            catch (const Poco::TimeoutException&)
            {
            }
            catch (const Poco::Exception&)
            {
                closed[i] = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() - lastTry > std::chrono::seconds(2))
        {
            lastTry = std::chrono::steady_clock::now();
            auto client = std::make_unique<TestSupport::MjpegClient>(port, "/stream.mjpg");
            if (client->status() == 200)
                owner = std::move(client);
        }
    }
    ASSERT_TRUE(owner) << "the slow readers kept their places";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(owner->next()) << "the owner's live view runs";
    const std::string line = "Live view or video ended for a client that does not keep up: 127.0.0.1 (";
    EXPECT_TRUE(TestSupport::waitFor([&] { return program.process().err().find(line) != std::string::npos; }))
        << program.process().err();
    owner.reset();
    const auto result = program.quit();
    EXPECT_EQ(result.status, 0) << result.err;
}
