/*
 * Runs the program as a child process against cameras that vanish, never exist or redirect, and
 * judges it by its log, its exit status and the pictures it leaves. Each run works in its own
 * temporary folder and gets its camera through LUMIVEX_CAMERA. The tests that take a camera away
 * wait for a log line or a number of pictures before the next step, so they do not rest on fixed
 * delays. Redirector plays the device that sends the program on to another address.
 */
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <fstream>
#include <regex>

using TestSupport::ChildProcess;
using TestSupport::TempDir;

TEST(CameraFeed, ANetworkCameraThatGoesAwayIsLostAndBackWhileATimelapseRuns)
{
    TempDir dir;
    const std::vector<std::vector<unsigned char>> frames = {
        TestSupport::jpegOf(TestSupport::testImage(160, 120, 1)),
        TestSupport::jpegOf(TestSupport::testImage(160, 120, 2))};
    auto camera = std::make_unique<TestSupport::MjpegServer>(frames);
    const unsigned short port = camera->port();
    const std::string url = camera->url();
    std::ofstream(dir / "lumivex.properties") << "camera.timeout = 2000\n";

    // A picture is due every 300 ms, but a video only after 3600000 ms, an hour, so the test sees
    // nothing but the taking of pictures.
    ChildProcess child(
        {TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "-t", "0,300,3600000,5"}, dir.path(),
        {{"LUMIVEX_CAMERA", url}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return TestSupport::picturesIn(dir / ".pictures").size() >= 2; }))
        << child.err();

    camera.reset();
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return child.err().find("Camera lost: " + url) != std::string::npos; }))
        << child.err();
    // Counted only once the loss is logged, so the wait for two more pictures below shows that the
    // timelapse took up again after the return.
    const std::size_t whileLost = TestSupport::picturesIn(dir / ".pictures").size();

    // The same port keeps the URL the child was started with valid. Nothing tells the child of the
    // return; it has to find the camera by itself.
    camera = std::make_unique<TestSupport::MjpegServer>(frames, port);
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return child.err().find("Camera back: " + url) != std::string::npos; }))
        << child.err();
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return TestSupport::picturesIn(dir / ".pictures").size() >= whileLost + 2; }))
        << child.err();

    child.signal(SIGTERM);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Logged once each way by the feed and by the timelapse, however many
    // shots failed meanwhile, each line with its time.
    const auto count = [&](const std::string& pattern)
    {
        // The distance from the first match to the end iterator is the number of matches, so a
        // line logged twice gives 2 and fails the test.
        const std::regex expression(pattern);
        return std::distance(std::sregex_iterator(result.err.begin(), result.err.end(), expression),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count("Camera lost: " + url), 1) << result.err;
    // The leading newline ties the time to the start of a line, so a message without its own time
    // does not match.
    EXPECT_EQ(count(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC Camera lost: Timelapse 1 misses its pictures)"),
              1)
        << result.err;
    EXPECT_EQ(count(R"(UTC Timelapse 1: [1-9]\d* pictures? missed while the camera was lost\n)"), 1)
        << result.err;
    EXPECT_EQ(count("Camera could not be opened"), 0) << "no line per failed picture: " << result.err;
    const cv::Mat last =
        cv::imread(dir / ".pictures" + "/" + TestSupport::picturesIn(dir / ".pictures").back());
    EXPECT_EQ(last.size(), cv::Size(160, 120));
}

// The picture sequence lies in a folder that is never created, so the camera is missing from the
// start. SIGTERM comes only after a picture has failed too, and the exit status must still be 0.
TEST(CameraFeed, EndingWhileTheCameraIsLostIsClean)
{
    TempDir dir;
    ChildProcess child({TestSupport::lumivexBinary(), "-t", "0,300,3600000,5"}, dir.path(),
                       {{"LUMIVEX_CAMERA", dir / "missing/%03d.png"}});
    child.closeInput();
    ASSERT_TRUE(TestSupport::waitFor([&] { return child.err().find("Camera lost: ") != std::string::npos; }))
        << child.err();
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return child.err().find("Camera could not be opened!\n") != std::string::npos; }))
        << child.err();
    child.signal(SIGTERM);
    const auto result = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Camera back"), std::string::npos);
}

namespace
{
// A device on 127.0.0.1 that answers every request with a redirect.
class Redirector
{
public:
    explicit Redirector(const std::string& location)
    {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        // Port 0 lets the system pick a free one, which url() reads back from the server. The
        // server takes ownership of the factory and the parameters, so neither is deleted here.
        _server = std::make_unique<Poco::Net::HTTPServer>(new Factory(location), socket,
                                                          new Poco::Net::HTTPServerParams);
        _server->start();
    }
    // True also aborts the connections still open, so the test does not wait for a client that
    // keeps one.
    ~Redirector() { _server->stopAll(true); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_server->port()) + "/video"; }

private:
    struct Handler : Poco::Net::HTTPRequestHandler
    {
        explicit Handler(const std::string& location) : location(location) {}
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.redirect(location, Poco::Net::HTTPResponse::HTTP_FOUND);
        }
        std::string location;
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory
    {
        explicit Factory(const std::string& location) : location(location) {}
        // The server deletes the handler once the request is answered, so each request needs a new
        // one.
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler(location);
        }
        std::string location;
    };
    std::unique_ptr<Poco::Net::HTTPServer> _server;
};
} // namespace

// A camera URL that redirects: to the same host the picture is taken, to
// another host only with camera.follow-redirects = true, and otherwise the
// reason is given.
TEST(CameraFeed, ACamerasRedirectIsFollowedToTheSameHostOnly)
{
    const std::vector<std::vector<unsigned char>> frames = {
        TestSupport::jpegOf(TestSupport::testImage(160, 120, 1))};
    const TestSupport::MjpegServer here(frames);
    // A second loopback address makes another host on the same machine; only the address has to
    // differ for the redirect to count as leaving the host.
    const TestSupport::MjpegServer elsewhere(frames, 0, "127.0.0.2");
    const Redirector toHere(here.url());
    const Redirector toElsewhere(elsewhere.url());
    struct Case
    {
        const char* what;
        std::string camera;
        std::string configuration;
        int status;
        std::string error;
    };
    // The raw format is tried without the permission too, so the refusal is checked for both ways
    // of reading the camera.
    const Case cases[] = {
        {"the same host", toHere.url(), "", 0, ""},
        {"another host", toElsewhere.url(), "", 69,
         "Camera could not be opened!: the camera redirects to another host, " + elsewhere.url() +
             " (camera.follow-redirects = true allows it)\n"},
        {"another host, allowed", toElsewhere.url(), "camera.follow-redirects = true\n", 0, ""},
        {"another host, raw", toElsewhere.url(), "camera.format = raw\n", 69, "redirects to another host"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps the picture count below to that case alone: one picture
        // on success, none with status 69.
        TempDir dir;
        std::ofstream(dir / "lumivex.properties") << c.configuration;
        ChildProcess child({TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties", "-P"}, dir.path(),
                           {{"LUMIVEX_CAMERA", c.camera}});
        child.closeInput();
        const auto result = child.wait();
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(TestSupport::filesMatching(dir.path(), R"(IMG_.*\.jpg)").size(), c.status == 0 ? 1u : 0u);
    }
}
