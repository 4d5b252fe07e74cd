#include "tests/support/Http.h"
#include "tests/support/MjpegServer.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>

using TestSupport::ChildProcess;
using TestSupport::MjpegClient;
using TestSupport::TempDir;

namespace
{
// Which of blue (0), green (1) and red (2) a picture mostly is, -1 for none
// clearly ahead of the others.
int colourOf(const cv::Mat& image)
{
    if (image.empty())
        return -1;
    const cv::Scalar mean = cv::mean(image);
    for (int c = 0; c < 3; ++c)
        if (mean[c] > mean[(c + 1) % 3] + 40 && mean[c] > mean[(c + 2) % 3] + 40)
            return c;
    return -1;
}

int colourOf(const std::string& jpeg)
{
    return colourOf(cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR));
}

constexpr int blue = 0, green = 1, red = 2;

// A grey frame in a colour: each channel scaled.
cv::Mat tinted(const cv::Mat& grey, const cv::Scalar& scale)
{
    cv::Mat out;
    cv::multiply(grey, scale, out);
    return out;
}

// The UTC second a picture's name gives.
std::time_t secondOf(const std::string& name)
{
    std::tm tm{};
    tm.tm_year = std::stoi(name.substr(4, 4)) - 1900;
    tm.tm_mon = std::stoi(name.substr(8, 2)) - 1;
    tm.tm_mday = std::stoi(name.substr(10, 2));
    tm.tm_hour = std::stoi(name.substr(13, 2));
    tm.tm_min = std::stoi(name.substr(15, 2));
    tm.tm_sec = std::stoi(name.substr(17, 2));
    return timegm(&tm);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Poco::JSON::Object::Ptr getJson(std::uint16_t port, const std::string& path)
{
    const auto reply = TestSupport::httpRequest(port, "GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
}

std::string cameraState(std::uint16_t port, const std::string& name)
{
    return getJson(port, "/api/cameras/" + name + "/status")
        ->getObject("camera")
        ->getValue<std::string>("state");
}

// Three cameras on one board, each with a timelapse of a picture a second
// and its motion watch on:
//   a: a red scene over HTTP Motion-JPEG, still;
//   b: a blue scene over HTTP Motion-JPEG, an object crossing it every 6.5 s;
//   c: a green GStreamer test pattern.
class ThreeCameras
{
public:
    ThreeCameras()
    {
        const cv::Mat scene = TestSupport::stillScene(1);
        _redFrames = {TestSupport::jpegOf(tinted(TestSupport::stillScene(2), cv::Scalar(0.2, 0.3, 1.0)))};
        a = std::make_unique<TestSupport::MjpegServer>(_redFrames);
        cv::RNG rng(5);
        std::vector<std::vector<unsigned char>> crossing;
        const auto add = [&](int x)
        {
            crossing.push_back(TestSupport::jpegOf(
                tinted(TestSupport::noisyShot(scene, rng, 2, x), cv::Scalar(1.0, 0.5, 0.2))));
        };
        for (int i = 0; i < 20; ++i)
            add(-1);
        for (int x = 20; x < 270; x += 10)
            add(x);
        for (int i = 0; i < 20; ++i)
            add(-1);
        b = std::make_unique<TestSupport::MjpegServer>(crossing);

        std::ofstream(dir / "lumivex.properties")
            << "http.port = 0\n"
               "cameras = a, b, c\n"
               "camera.a.source = "
            << a->url()
            << "\n"
               "camera.b.source = "
            << b->url()
            << "\n"
               "camera.c.source = videotestsrc is-live=true pattern=green ! "
               "video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! video/x-raw,format=BGR ! "
               "appsink\n"
               "camera.timeout = 2000\n"
               "timelapse.a.schedule = 0,1000,3600000,5\n"
               "timelapse.b.schedule = 0,1000,3600000,5\n"
               "timelapse.c.schedule = 0,1000,3600000,5\n"
               "motion.enable = true\nmotion.gap = 1\nmotion.pre = 0.4\nmotion.post = 0.4\n";
        // The environment's camera would be the first camera's.
        program = std::make_unique<ChildProcess>(
            std::vector<std::string>{TestSupport::lumivexWithWeb(), "-f", dir / "lumivex.properties"},
            dir.path(), std::map<std::string, std::optional<std::string>>{{"LUMIVEX_CAMERA", std::nullopt}});
        program->closeInput();
        const std::regex listening("Web interface on http://127\\.0\\.0\\.1:([0-9]+)/");
        std::smatch match;
        std::string err;
        if (!TestSupport::waitFor([&] { return std::regex_search(err = program->err(), match, listening); }))
            throw std::runtime_error("no web interface: " + program->err());
        port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    ~ThreeCameras()
    {
        if (program)
        {
            // Ends cleanly (and, in a sanitizer's build, without a report).
            program->signal(SIGTERM);
            const auto result = program->wait();
            EXPECT_EQ(result.status, 0) << result.err;
        }
    }

    // Camera a again, where it was.
    void restartA() { a = std::make_unique<TestSupport::MjpegServer>(_redFrames, _aPort); }
    void stopA()
    {
        _aPort = a->port();
        a.reset();
    }

    TempDir dir;
    std::unique_ptr<TestSupport::MjpegServer> a;
    std::unique_ptr<TestSupport::MjpegServer> b;
    std::unique_ptr<ChildProcess> program;
    std::uint16_t port = 0;

private:
    std::vector<std::vector<unsigned char>> _redFrames;
    unsigned short _aPort = 0;
};

const struct
{
    const char* name;
    int colour;
} cameras[] = {{"a", red}, {"b", blue}, {"c", green}};
} // namespace

// Every way a camera's pictures leave the program shows its own source:
// its timelapse's pictures, a picture taken through its API, its snapshot
// and its live view; and only the camera that sees motion has events.
TEST(Cameras, EachCameraShowsItsOwnSource)
{
    ThreeCameras board;
    const std::uint16_t port = board.port;
    for (const auto& camera : cameras)
    {
        SCOPED_TRACE(camera.name);
        const std::string name = camera.name;
        const std::string home = board.dir / name;
        ASSERT_TRUE(
            TestSupport::waitFor([&] { return !TestSupport::picturesIn(home + "/.pictures").empty(); }))
            << board.program->err();
        EXPECT_EQ(
            colourOf(cv::imread(home + "/.pictures/" + TestSupport::picturesIn(home + "/.pictures").front())),
            camera.colour);

        const auto taken = TestSupport::httpRequest(port, "POST", "/api/cameras/" + name + "/pictures",
                                                    TestSupport::sameOriginJson(port), "{}");
        ASSERT_EQ(taken.status, 201) << taken.body;
        const auto url = Poco::JSON::Parser()
                             .parse(taken.body)
                             .extract<Poco::JSON::Object::Ptr>()
                             ->getValue<std::string>("url");
        // The first camera's files keep their old addresses.
        const std::string base = name == "a" ? "" : "/cameras/" + name;
        ASSERT_EQ(TestSupport::picturesIn(home).size(), 1u);
        EXPECT_EQ(url, base + "/pictures/" + TestSupport::picturesIn(home)[0]);
        EXPECT_EQ(colourOf(cv::imread(home + "/" + TestSupport::picturesIn(home)[0])), camera.colour);
        for (const std::string& path :
             {url, "/cameras/" + name + "/pictures/" + TestSupport::picturesIn(home)[0]})
            EXPECT_EQ(TestSupport::httpRequest(port, "GET", path).body,
                      TestSupport::readFile(home + "/" + TestSupport::picturesIn(home)[0]))
                << path;

        const auto snapshot = TestSupport::httpRequest(port, "GET", "/cameras/" + name + "/snapshot.jpg");
        ASSERT_EQ(snapshot.status, 200);
        EXPECT_EQ(colourOf(snapshot.body), camera.colour);

        MjpegClient stream(port, "/cameras/" + name + "/stream.mjpg");
        ASSERT_EQ(stream.status(), 200);
        const auto frame = stream.next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(colourOf(frame->body), camera.colour);
    }
    // A timelapse started at a camera's address is that camera's, and its
    // Location is at that camera's address too.
    const auto started =
        TestSupport::httpRequest(port, "POST", "/api/cameras/c/timelapses", TestSupport::sameOriginJson(port),
                                 R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 600000, )"
                                 R"("fps": 5, "name": "porch"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string location = started.headers.get("Location", "");
    EXPECT_EQ(location.rfind("/api/cameras/c/timelapses/", 0), 0u) << location;
    EXPECT_EQ(getJson(port, "/api/cameras/c/status")->getArray("timelapses")->size(), 2u);
    EXPECT_EQ(getJson(port, "/api/cameras/b/status")->getArray("timelapses")->size(), 1u);
    EXPECT_EQ(TestSupport::httpRequest(port, "DELETE", location, TestSupport::sameOriginJson(port)).status,
              200);
    EXPECT_EQ(getJson(port, "/api/cameras/c/status")->getArray("timelapses")->size(), 1u);

    // The old addresses mean the first camera.
    EXPECT_EQ(colourOf(TestSupport::httpRequest(port, "GET", "/snapshot.jpg").body), red);
    EXPECT_EQ(getJson(port, "/api/status")->getValue<std::string>("cameraName"), "a");

    // An event in the moving camera's folder, its picture from that camera.
    const std::string events = board.dir / "motion/b";
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return !TestSupport::clipsIn(events).empty() && !TestSupport::picturesIn(events).empty(); },
        std::chrono::seconds(120)))
        << board.program->err();
    EXPECT_EQ(colourOf(cv::imread(events + "/" + TestSupport::picturesIn(events)[0])), blue);
    // Another event may end between the two looks: at least the first.
    EXPECT_GE(getJson(port, "/api/cameras/b/motion/events")->getArray("events")->size(), 1u);
    for (const char* still : {"a", "c"})
    {
        EXPECT_TRUE(TestSupport::clipsIn(board.dir / "motion/" + still).empty()) << still;
        EXPECT_EQ(getJson(port, std::string("/api/cameras/") + still + "/motion/events")
                      ->getArray("events")
                      ->size(),
                  0u)
            << still;
    }
    // Nothing of the single camera's layout.
    for (const char* single : {".pictures", "camera", "motion/camera"})
        EXPECT_FALSE(Poco::File(board.dir / single).exists()) << single;
    EXPECT_TRUE(TestSupport::picturesIn(board.dir.path()).empty());
}

// Camera a goes away for a while: b and c keep taking a picture a second
// and sending their live view, and a comes back by itself.
TEST(Cameras, ALostCameraStallsNoOther)
{
    ThreeCameras board;
    const std::uint16_t port = board.port;
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(TestSupport::waitFor(
            [&] { return TestSupport::picturesIn(board.dir / name + "/.pictures").size() >= 2; }))
            << board.program->err();
    MjpegClient b(port, "/cameras/b/stream.mjpg");
    MjpegClient c(port, "/cameras/c/stream.mjpg");
    ASSERT_EQ(b.status(), 200);
    ASSERT_EQ(c.status(), 200);

    const std::string urlA = board.a->url();
    board.stopA();
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return board.program->err().find("Camera lost: " + urlA) != std::string::npos; }))
        << board.program->err();
    const double lostAt = now();
    const std::size_t picturesOfA = TestSupport::picturesIn(board.dir / "a/.pictures").size();

    // Frames captured after the loss, from the live view of each.
    int framesB = 0, framesC = 0;
    const auto drain = [&](MjpegClient& stream, int& count)
    {
        const auto part = stream.next(std::chrono::milliseconds(100));
        if (part && std::stod(part->headers.get("X-Timestamp", "0")) >= lostAt)
            ++count;
    };
    const auto since = [&](const std::string& name)
    {
        int count = 0;
        for (const std::string& picture : TestSupport::picturesIn(board.dir / name + "/.pictures"))
            count += secondOf(picture) > lostAt ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            drain(b, framesB);
            drain(c, framesC);
            return framesB >= 20 && framesC >= 20 && since("b") >= 4 && since("c") >= 4;
        }))
        << framesB << " " << framesC << " " << board.program->err();
    const double backAt = now();

    // The list says which camera is lost, while a's pictures have stopped.
    const auto list = getJson(port, "/api/cameras")->getArray("cameras");
    ASSERT_EQ(list->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        const auto camera = list->getObject(static_cast<unsigned>(i));
        EXPECT_EQ(camera->getObject("camera")->getValue<std::string>("state"), i == 0 ? "lost" : "open")
            << camera->getValue<std::string>("name");
    }
    EXPECT_EQ(cameraState(port, "a"), "lost");
    EXPECT_LE(TestSupport::picturesIn(board.dir / "a/.pictures").size(), picturesOfA + 1);
    // A picture in most of the seconds of the loss (a loaded machine may
    // miss some), not a stall. Under emulation three cameras' pictures take
    // longer than their period: the pictures after the loss above show
    // there that nothing stalled.
#ifndef LUMIVEX_SLOW_RUN
    const double seconds = backAt - lostAt;
    EXPECT_GE(since("b") * 2, seconds) << seconds;
    EXPECT_GE(since("c") * 2, seconds) << seconds;
#else
    (void)backAt;
#endif

    board.restartA();
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return board.program->err().find("Camera back: " + urlA) != std::string::npos; }))
        << board.program->err();
    ASSERT_TRUE(TestSupport::waitFor([&] { return cameraState(port, "a") == "open"; }))
        << board.program->err();
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return TestSupport::picturesIn(board.dir / "a/.pictures").size() >= picturesOfA + 2; }))
        << board.program->err();
    EXPECT_EQ(colourOf(cv::imread(board.dir / "a/.pictures/" +
                                  TestSupport::picturesIn(board.dir / "a/.pictures").back())),
              red);
    // Neither the loss nor the return is motion.
    EXPECT_TRUE(TestSupport::clipsIn(board.dir / "motion/a").empty());
    EXPECT_EQ(TestSupport::occurrences(board.program->err(), "Camera lost: http"), 1u)
        << board.program->err();
}

// A configuration without cameras keeps the one camera's layout: pictures
// in the working directory, its timelapse's in .pictures/, its events in
// motion/, and no folder named after the camera; its addresses are the old
// ones and those under its name alike.
TEST(Cameras, OneCameraKeepsItsFoldersAndAddresses)
{
    TempDir dir;
    std::ofstream(dir / "lumivex.properties") << "http.port = 0\nmotion.enable = true\n"
                                                 "timelapse.schedule = 0,1000,3600000,5\n";
    ChildProcess program(
        {TestSupport::lumivexWithWeb(), "-f", dir / "lumivex.properties"}, dir.path(),
        {{"LUMIVEX_CAMERA", "videotestsrc is-live=true pattern=green ! video/x-raw,width=320,"
                            "height=240,framerate=10/1 ! videoconvert ! video/x-raw,format=BGR ! "
                            "appsink"}});
    program.closeInput();
    const std::regex listening("Web interface on http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch match;
    std::string err;
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return std::regex_search(err = program.err(), match, listening); }))
        << program.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    ASSERT_TRUE(TestSupport::waitFor([&] { return !TestSupport::picturesIn(dir / ".pictures").empty(); }))
        << program.err();
    const auto taken =
        TestSupport::httpRequest(port, "POST", "/api/pictures", TestSupport::sameOriginJson(port), "{}");
    ASSERT_EQ(taken.status, 201) << taken.body;
    EXPECT_EQ(Poco::JSON::Parser()
                  .parse(taken.body)
                  .extract<Poco::JSON::Object::Ptr>()
                  ->getValue<std::string>("url")
                  .rfind("/pictures/IMG_", 0),
              0u);
    EXPECT_EQ(TestSupport::picturesIn(dir.path()).size(), 1u);
    EXPECT_EQ(getJson(port, "/api/status")->getValue<std::string>("cameraName"), "camera");
    const auto list = getJson(port, "/api/cameras")->getArray("cameras");
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->getObject(0)->getValue<std::string>("name"), "camera");
    for (const char* path : {"/snapshot.jpg", "/cameras/camera/snapshot.jpg"})
        EXPECT_EQ(colourOf(TestSupport::httpRequest(port, "GET", path).body), green) << path;
    MjpegClient stream(port, "/stream.mjpg");
    ASSERT_TRUE(stream.next());

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait().status, 0);
    const std::vector<std::string> names = TestSupport::listDirectory(dir.path());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "camera") == names.end());
    EXPECT_FALSE(Poco::File(dir / "motion/camera").exists());
}
