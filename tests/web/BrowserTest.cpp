#include "tests/web/WebProgram.h"

#include "media/MjpegAviWriter.h"

#include "tests/support/Browser.h"
#include "tests/support/Http.h"
#include "tests/support/Pictures.h"
#include "tests/support/Remote.h"
#include "tests/support/Sources.h"
#include "tests/web/BrowserChecks.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using TestSupport::Browser;

namespace
{
// The connections open to the server's port now, by the client's port, as
// the system lists them.
std::set<std::string> connectionsTo(std::uint16_t port)
{
    std::set<std::string> clients;
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        fields >> slot >> localAddress >> remoteAddress >> state;
        if (state == "01" && localAddress.size() > 5 && localAddress.substr(localAddress.size() - 5) == local)
            clients.insert(remoteAddress);
    }
    return clients;
}

// The page with every list filled: a running timelapse of a long name whose
// every picture is refused with a long error (no room is left free), two
// videos, two motion events with their pictures, and 30 pictures.
constexpr const char* crowdedSettings = "motion.path = events\nstorage.min-free = 100%\n";
void fillEveryList(WebProgram& program)
{
    const std::uint16_t port = program.port();
    ASSERT_EQ(TestSupport::httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
                                       R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 600000, )"
                                       R"("fps": 5, "name": "the-garden-gate-seen-from-the-kitchen-door"})")
                  .status,
              201);
    const cv::Mat image = TestSupport::stillScene(3);
    Poco::File(program.dir() / ".pictures").createDirectories();
    TestSupport::writePictures(program.dir() / ".pictures/", image, 30);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", image, jpeg);
    Poco::File(program.dir() / "events").createDirectories();
    for (const auto& [video, picture] :
         {std::pair<std::string, std::string>{"20160102T030405 - 20160102T040405.avi", ""},
          {"20160102T040405 - 20160102T050405.avi", ""},
          {"events/20160102T050000 - 20160102T050012.avi", "events/IMG_20160102T050002Z.jpg"},
          {"events/20160102T060000 - 20160102T060030.avi", "events/IMG_20160102T060002Z.jpg"}})
    {
        MjpegAviWriter writer(program.dir() / video, 5, image.cols, image.rows);
        for (int i = 0; i < 3; ++i)
            writer.write(jpeg.data(), jpeg.size());
        writer.finish();
        if (!picture.empty())
            std::ofstream(program.dir() / picture, std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            return !program.status()
                        ->getArray("timelapses")
                        ->getObject(0)
                        ->getValue<std::string>("lastError")
                        .empty();
        }))
        << program.process().err();
}

} // namespace

// What a person sees in the page, in a real browser. The screenshots are
// left in the test's working directory.
TEST(WebBrowser, ThePageShowsTheRunningWorkAndAnswersTheForm)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 640, 480));
    const std::uint16_t port = program.port();
    ASSERT_EQ(
        TestSupport::httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
                                 R"({"start": 0, "intervalSnap": 500, "intervalCreate": 600000, "fps": 5})")
            .status,
        201);
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return program.status()->getArray("timelapses")->getObject(0)->getValue<int>("taken") >= 1; }));

    Browser browser(1280, 1100);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(
        browser.waitUntil("return document.querySelector('#timelapses li[data-number=\"1\"]') !== null"))
        << "the running timelapse is listed";
    EXPECT_TRUE(browser.waitUntil("return document.querySelector('#timelapses li[data-number=\"1\"] "
                                  ".schedule').textContent.startsWith("
                                  "'a picture every 0.5 s; every 10 minutes a video at 5 fps')"))
        << "in the form's units";
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('live').naturalWidth === 640"))
        << "the live view shows";
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('newest').naturalWidth === 640"))
        << "the newest picture shows";
    EXPECT_TRUE(browser.waitUntil("return document.querySelectorAll('#pictures img').length > 0"));
    EXPECT_EQ(program.status()->getValue<int>("streamClients"), 1) << "one live stream for the page";

    browser.run("const form = document.getElementById('start-form');"
                "form.elements.start.value = 'abc'; form.requestSubmit(); return true;");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('start-message').textContent === "
                                  "'Start after: a number, such as 10 or 1.5'"))
        << browser.run("return document.getElementById('start-message').textContent").toString();
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 1u) << "checked in the browser, not sent";
    browser.screenshot("web-live.png");
    EXPECT_GT(Poco::File("web-live.png").getSize(), 10000u);

    // On a phone's screen nothing is wider than the screen, and the live
    // view and the newest picture are scaled for mobile data, unless the
    // owner asks for full quality.
    browser.resize(390, 844);
    EXPECT_TRUE(browser.waitUntil("return document.documentElement.scrollWidth <= window.innerWidth"))
        << browser.run("return document.documentElement.scrollWidth").toString();
    EXPECT_TRUE(browser.waitUntil("return /\\/stream\\.mjpg\\?width=[0-9]+&fps=5$/"
                                  ".test(document.getElementById('live').src) && "
                                  "document.getElementById('live').naturalWidth > 0 && "
                                  "document.getElementById('live').naturalWidth < 640"))
        << browser.run("return document.getElementById('live').src").toString();
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('newest').src.endsWith('?width=640')"))
        << browser.run("return document.getElementById('newest').src").toString();
    browser.screenshot("web-live-phone.png");
    browser.run("document.getElementById('quality').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('live').src.endsWith('/stream.mjpg') && "
                                  "document.getElementById('live').naturalWidth === 640 && "
                                  "document.getElementById('quality').textContent === 'Save data'"))
        << browser.run("return document.getElementById('live').src").toString();
    browser.run("document.getElementById('quality').click(); return true;");

    // Leaving the page lets the stream go.
    browser.open("about:blank");
    EXPECT_TRUE(TestSupport::waitFor([&] { return program.status()->getValue<int>("streamClients") == 0; }));
    EXPECT_EQ(program.quit().status, 0);
}

TEST(WebBrowser, TheMotionWatchIsStartedPlayedAndStoppedFromThePage)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    TestSupport::TempDir frames;
    WebProgram program(crossingObject(frames), motionSettings);
    Browser browser(1280, 1100);
    browser.open("http://127.0.0.1:" + std::to_string(program.port()) + "/");
    ASSERT_TRUE(browser.waitUntil("return document.getElementById('motion-state').textContent === 'off'"));

    browser.run("document.getElementById('motion-toggle').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('motion-toggle').textContent === "
                                  "'Stop watching'"));
    EXPECT_TRUE(program.status()->getObject("motion")->getValue<bool>("on"));
    EXPECT_TRUE(browser.waitUntil("return document.querySelector('#events li button') !== null"))
        << "an event with its clip is listed";
    EXPECT_TRUE(browser.waitUntil("return document.querySelector('#events img').naturalWidth === 160"))
        << "with its picture's thumbnail";
    EXPECT_TRUE(browser.waitUntil("return /^[0-9]+ events? so far; the last at /"
                                  ".test(document.getElementById('motion-last').textContent)"));

    browser.run("document.querySelector('#events li button').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("return !document.getElementById('player-view').hidden && "
                                  "document.getElementById('player').naturalWidth === 320"))
        << "the clip plays";
    EXPECT_TRUE(browser.run("return document.getElementById('live').offsetParent === null").convert<bool>())
        << "in place of the live view";
    browser.run("document.getElementById('motion-view').scrollIntoView(); return true;");
    browser.screenshot("web-motion.png");

    browser.run("document.getElementById('motion-toggle').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('motion-state').textContent === 'off'"));
    EXPECT_FALSE(program.status()->getObject("motion")->getValue<bool>("on"));
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// The storage section: each kind's space as of the last sweep, and the
// copies' queue with its error while the remote is away.
TEST(WebBrowser, StorageAndTheUploadQueueAreShown)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    TestSupport::Remote remote;
    remote.stop();
    WebProgram program(TestSupport::plainPipeline("white", 160, 120),
                       "storage.sweep-seconds = 1\nupload.remote = cam:board\nupload.config = " +
                           remote.configFile());
    const std::uint16_t port = program.port();
    ASSERT_EQ(TestSupport::httpRequest(port, "POST", "/api/pictures", TestSupport::sameOriginJson(port), "{}")
                  .status,
              201);
    Browser browser(390, 844);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(browser.waitUntil("return document.querySelectorAll('#storage li').length === 4 && "
                                  "/^Shots: 1 using [0-9.]+ KB; oldest /"
                                  ".test(document.querySelectorAll('#storage li')[3].textContent)"))
        << browser.run("return document.getElementById('storage').textContent").toString();
    EXPECT_TRUE(browser.waitUntil("const u = document.getElementById('uploads'); return !u.hidden && "
                                  "u.classList.contains('error') && u.textContent.startsWith("
                                  "'Copies to cam:board: 1 waiting (') && u.textContent.includes("
                                  "'; last error ')"))
        << browser.run("return document.getElementById('uploads').textContent").toString();
    EXPECT_TRUE(
        browser.run("return document.documentElement.scrollWidth <= window.innerWidth").convert<bool>());
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// In New York the page's days are New York's: a picture taken at 01:00 UTC
// on the 3rd belongs to the evening of the 2nd.
TEST(WebBrowser, DaysAreTheViewersOwnInAnotherTimeZone)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 320, 240));
    Poco::File(program.dir() / ".pictures").createDirectories();
    std::vector<unsigned char> picture;
    cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 120, 200)), picture);
    for (const char* name :
         {"IMG_20160102T230000Z.jpg", "IMG_20160103T010000Z.jpg", "IMG_20160103T120000Z.jpg"})
        std::ofstream(program.dir() / (std::string(".pictures/") + name), std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()),
                   static_cast<std::streamsize>(picture.size()));
    Browser browser(390, 844);
    browser.timeZone("America/New_York");
    browser.open("http://127.0.0.1:" + std::to_string(program.port()) + "/");
    EXPECT_TRUE(browser.waitUntil("return [...document.querySelectorAll('#days button')].map(b => b.title)"
                                  ".join('|') === '2016-01-03: 1 picture, 0 videos, 0 events|"
                                  "2016-01-02: 2 pictures, 0 videos, 0 events'"))
        << browser.run("return document.getElementById('days').innerText").toString();
    browser.run("document.querySelector('#days button[data-day=\"2016-01-02\"]').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("const f = [...document.querySelectorAll('#pictures figure')]; return "
                                  "f.map(e => e.title.substring(0, 19)).join() === "
                                  "'IMG_20160103T010000,IMG_20160102T230000'"))
        << browser.run("return [...document.querySelectorAll('#pictures figure')].map(e => e.title).join()")
               .toString();
    EXPECT_EQ(browser.run("return document.getElementById('day-message').textContent").toString(),
              "Days in your time zone, America/New_York.");
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// A bookmark with the login in its address opens a page that works.
TEST(WebBrowser, AnAddressWithTheLoginInItOpensAWorkingPage)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 320, 240), "http.password = right-one\n");
    const std::string port = std::to_string(program.port());
    Browser browser(390, 844);
    browser.open("http://lumivex:right-one@127.0.0.1:" + port + "/");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('camera').textContent === 'camera: open'"))
        << browser.run("return document.getElementById('camera').textContent + ' at ' + location.href")
               .toString();
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('live').naturalWidth === 320"));
    EXPECT_EQ(browser.run("return location.href").toString(), "http://127.0.0.1:" + port + "/");
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// A site whose name was made to lead to the camera (DNS rebinding) gets no
// page and no picture, while the page under the server's own address works,
// and holds two connections: its live view and one for everything else.
TEST(WebBrowser, AnotherSitesNameGetsNothingAndThePageHoldsTwoConnections)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 320, 240));
    const std::string port = std::to_string(program.port());
    Browser browser(1280, 1100, {"--host-resolver-rules=MAP rebind.test 127.0.0.1"});

    browser.open("http://rebind.test:" + port + "/");
    EXPECT_TRUE(browser.waitUntil("return document.readyState === 'complete'"));
    EXPECT_TRUE(browser.run("return document.getElementById('live') === null").convert<bool>()) << "no page";
    EXPECT_NE(browser.run("return document.body.innerText").toString().find("Misdirected"),
              std::string::npos);
    const auto status = [&](const std::string& method, const std::string& path)
    {
        return browser
            .run("const r = new XMLHttpRequest(); r.open('" + method + "', '" + path +
                 "', false); r.setRequestHeader('Content-Type', 'application/json'); r.send('{}'); return "
                 "r.status;")
            .convert<int>();
    };
    EXPECT_EQ(status("GET", "/snapshot.jpg"), 421);
    EXPECT_EQ(status("GET", "/api/status"), 421);
    EXPECT_EQ(status("POST", "/api/pictures"), 421);
    EXPECT_EQ(program.status()->getValue<int>("streamClients"), 0);

    browser.open("http://127.0.0.1:" + port + "/");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('live').naturalWidth === 320"));
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('camera').textContent === 'camera: open'"));
    // The stream carries no band: the time stands beside it, with the year.
    EXPECT_TRUE(
        browser.waitUntil("return /20\\d\\d/.test(document.getElementById('live-time').textContent)"));
    // Counted over a few rounds of the page's polling, once what loading the
    // page took in parallel (its style and script) has gone idle and closed.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    std::set<std::string> used;
    for (int i = 0; i < 100; ++i)
    {
        for (const std::string& client : connectionsTo(program.port()))
            used.insert(client);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(used.size(), 2u);
    EXPECT_GE(used.size(), 1u);
    EXPECT_EQ(program.quit().status, 0);
}

// The day-to-day use of the page: a video scrubbed to a frame, a day picked,
// a picture deleted, a timelapse started in minutes, focus kept while the
// page refreshes, and a phone's width. The screenshots are the README's.
TEST(WebBrowser, AVideoIsScrubbedADayBrowsedAPictureDeletedAndATimelapseStartedInMinutes)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 640, 480));
    const std::uint16_t port = program.port();
    // Frame i is grey at 20 * i.
    {
        MjpegAviWriter writer(program.dir() / "20160102T030405 - 20160102T040405.avi", 5, 320, 240);
        for (int i = 0; i < 12; ++i)
        {
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(20 * i)), jpeg);
            writer.write(jpeg.data(), jpeg.size());
        }
        writer.finish();
    }
    Poco::File(program.dir() / ".pictures").createDirectories();
    std::vector<unsigned char> picture;
    cv::imencode(".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 120, 200)), picture);
    for (const char* name :
         {"IMG_20160102T080000Z.jpg", "IMG_20160102T120000Z.jpg", "IMG_20160103T080000Z.jpg"})
        std::ofstream(program.dir() / (std::string(".pictures/") + name), std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()),
                   static_cast<std::streamsize>(picture.size()));

    Browser browser(1280, 900);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(browser.waitUntil(
        "return document.querySelectorAll('#pictures figure img').length === 3 && "
        "[...document.querySelectorAll('#pictures img')].every(i => i.naturalWidth === 320)"))
        << "the gallery shows thumbnails";
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('live').naturalWidth === 640"));
    EXPECT_TRUE(browser.run("return document.querySelector('link[rel=icon]') !== null").convert<bool>());
    EXPECT_EQ(TestSupport::httpRequest(port, "GET", "/favicon.ico").status, 200);
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('camera').textContent === 'camera: open'"));
    browser.screenshot("web-scrubbed-desktop.png");

    // Scrubbed: the frame shown is the one asked for, also after a fast drag.
    const std::string pixel =
        "const img = document.getElementById('player'); const c = "
        "document.createElement('canvas'); c.width = img.naturalWidth; c.height = "
        "img.naturalHeight; const g = c.getContext('2d'); g.drawImage(img, 0, 0); return "
        "g.getImageData(160, 120, 1, 1).data[0];";
    const std::string liveTop =
        browser.run("return document.getElementById('live').getBoundingClientRect().top + window.scrollY")
            .toString();
    browser.run("document.querySelector('#videos li button').click(); return true;");
    ASSERT_TRUE(browser.waitUntil("return !document.getElementById('player-view').hidden && "
                                  "document.getElementById('player').naturalWidth === 320"));
    EXPECT_EQ(
        browser.run("return document.getElementById('player').getBoundingClientRect().top + window.scrollY")
            .toString(),
        liveTop)
        << "the player takes the live view's place";
    browser.run("const s = document.getElementById('player-slider'); s.value = 7; "
                "s.dispatchEvent(new Event('input')); return true;");
    ASSERT_TRUE(
        browser.waitUntil("return document.getElementById('player-frame').textContent.startsWith('Frame 8 "
                          "of 12')"))
        << browser.run("return document.getElementById('player-frame').textContent").toString();
    EXPECT_NEAR(browser.run(pixel).convert<int>(), 140, 6);
    browser.run(
        "const s = document.getElementById('player-slider'); for (let i = 0; i < 12; ++i) { s.value = i; "
        "s.dispatchEvent(new Event('input')); } s.value = 3; s.dispatchEvent(new Event('input')); return "
        "true;");
    ASSERT_TRUE(
        browser.waitUntil("return document.getElementById('player-frame').textContent.startsWith('Frame 4 "
                          "of 12')"));
    EXPECT_NEAR(browser.run(pixel).convert<int>(), 60, 6);
    browser.run("document.getElementById('player-forward').click(); return true;");
    EXPECT_TRUE(
        browser.waitUntil("return document.getElementById('player-frame').textContent.startsWith('Frame 5 "
                          "of 12')"));
    browser.run("document.getElementById('player-close').click(); return true;");

    // The video's star keeps it from retention: a marker beside it, and a
    // full star once the list says so; pressed again, both go.
    const std::string marker = program.dir() / "20160102T030405 - 20160102T040405.avi.keep";
    browser.run("document.querySelector('#videos li button.keep').click(); return true;");
    EXPECT_TRUE(
        browser.waitUntil("return document.querySelector('#videos li button.keep').textContent === '★'"));
    EXPECT_TRUE(Poco::File(marker).exists());
    browser.run("document.querySelector('#videos li button.keep').click(); return true;");
    EXPECT_TRUE(
        browser.waitUntil("return document.querySelector('#videos li button.keep').textContent === '☆'"));
    EXPECT_FALSE(Poco::File(marker).exists());

    // The days with footage are marked with their counts; one picked shows
    // that day's pictures, and one is deleted after confirming.
    EXPECT_TRUE(browser.waitUntil("return [...document.querySelectorAll('#days button')].map(b => b.title)"
                                  ".join('|') === '2016-01-03: 1 picture, 0 videos, 0 events|"
                                  "2016-01-02: 2 pictures, 1 video, 0 events'"))
        << browser.run("return document.getElementById('days').innerText").toString();
    browser.run("document.querySelector('#days button[data-day=\"2016-01-02\"]').click(); return true;");
    EXPECT_EQ(browser.run("return document.getElementById('day').value").toString(), "2016-01-02");
    EXPECT_TRUE(
        browser.waitUntil("const f = [...document.querySelectorAll('#pictures figure')]; return f.length "
                          "=== 2 && f.every(e => e.title.startsWith('IMG_20160102'))"));
    browser.run(
        "window.confirm = () => false; document.querySelector('#pictures figure button').click(); return "
        "true;");
    EXPECT_TRUE(Poco::File(program.dir() / ".pictures/IMG_20160102T120000Z.jpg").exists()) << "not confirmed";
    browser.run(
        "window.confirm = () => true; document.querySelector('#pictures figure button').click(); return "
        "true;");
    EXPECT_TRUE(browser.waitUntil("return document.querySelectorAll('#pictures figure').length === 1"));
    EXPECT_FALSE(Poco::File(program.dir() / ".pictures/IMG_20160102T120000Z.jpg").exists());
    // Deleting the whole day says first what it holds.
    browser.run("window.asked = ''; window.confirm = (text) => { window.asked = text; return false; }; "
                "document.getElementById('day-delete').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("return window.asked === 'Delete 1 picture, 1 video and 0 motion events of "
                                  "2016-01-02 (' + zoneName() + ')? Starred items and what is still being "
                                  "written are kept.'"))
        << browser.run("return window.asked").toString();

    // Started from the form in minutes, into a folder of its own; a double
    // tap starts one.
    browser.run(
        "const f = document.getElementById('start-form'); f.elements.start.value = '0'; "
        "f.elements.intervalSnap.value = '0.01'; f.elements.intervalSnapUnit.value = '60000'; "
        "f.elements.intervalCreate.value = '0.05'; f.elements.intervalCreateUnit.value = '60000'; "
        "f.elements.fps.value = '5'; f.elements.name.value = 'yard'; f.dispatchEvent(new Event('input')); "
        "f.requestSubmit(); f.requestSubmit(); return true;");
    ASSERT_TRUE(browser.waitUntil(
        "return document.getElementById('start-message').textContent.includes('started in the folder')"))
        << browser.run("return document.getElementById('start-message').textContent").toString();
    EXPECT_EQ(browser.run("return document.getElementById('start-summary').textContent").toString(),
              "A picture every 0.6 s; every 3 s a video at 5 fps, so 3 s plays in 1 s. One video grows.");
    const auto timelapse = program.status()->getArray("timelapses")->getObject(0);
    EXPECT_EQ(timelapse->getObject("schedule")->getValue<int>("intervalSnap"), 600);
    EXPECT_EQ(timelapse->getObject("schedule")->getValue<int>("intervalCreate"), 3000);
    EXPECT_EQ(TestSupport::filesMatching(program.dir().path(), "[0-9]{8}T[0-9]{6}Z-yard").size(), 1u);
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 1u);

    // Focus stays on Stop while the lists refresh.
    ASSERT_TRUE(browser.waitUntil(
        "return document.querySelector('#timelapses li[data-number=\"1\"] button') !== null"));
    EXPECT_TRUE(
        browser
            .run(
                "const b = document.querySelector('#timelapses li[data-number=\"1\"] button'); b.focus(); "
                "window.stop = b; window.taken = b.closest('li').querySelector('.taken').textContent; return "
                "document.activeElement === b;")
            .convert<bool>());
    EXPECT_TRUE(browser.waitUntil(
        "return window.stop.closest('li').querySelector('.taken').textContent !== window.taken"))
        << "refreshed";
    EXPECT_TRUE(browser.run("return document.activeElement === window.stop && window.stop.isConnected")
                    .convert<bool>());
    // Stop asks first.
    browser.run("window.asked = ''; window.confirm = (text) => { window.asked = text; return false; }; "
                "window.stop.click(); return true;");
    EXPECT_EQ(browser.run("return window.asked").toString(),
              "Stop timelapse 1? Its pictures and videos stay.");
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 1u) << "not confirmed";

    // A phone: nothing wider than the screen.
    browser.run("document.getElementById('day-all').click(); return true;");
    for (const int width : {360, 390})
    {
        browser.resize(width, 844);
        EXPECT_TRUE(browser.waitUntil("return document.documentElement.scrollWidth <= window.innerWidth"))
            << width << ": " << browser.run("return document.documentElement.scrollWidth").toString();
    }
    browser.run("window.scrollTo(0, 0); return true;");
    browser.screenshot("web-scrubbed-phone.png");
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// With every list filled, nothing on the page passes its box or the window on
// two phones and a desktop, and every button can be reached.
TEST(WebBrowser, NothingPassesItsBoxOnAPhoneOrADesktop)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 320, 240), crowdedSettings);
    fillEveryList(program);
    Browser browser(1280, 900);
    browser.open("http://127.0.0.1:" + std::to_string(program.port()) + "/");
    ASSERT_TRUE(browser.waitUntil("return document.querySelectorAll('#pictures figure').length === 24 && "
                                  "document.querySelectorAll('#videos > *').length === 2 && "
                                  "document.querySelectorAll('#events > *').length === 2 && "
                                  "document.querySelector('#timelapses .error') !== null"))
        << browser.run("return document.body.innerText").toString();
    for (const auto& [width, height] : {std::pair{360, 740}, {390, 844}, {1280, 900}})
    {
        browser.resize(width, height);
        EXPECT_TRUE(
            browser.waitUntil("return document.documentElement.clientWidth <= " + std::to_string(width)));
        // Once the page has laid itself out again at the new width.
        std::string faults;
        EXPECT_TRUE(browser.waitUntil(
            "return document.readyState === 'complete' && [...document.images].every(i => i.complete)"));
        faults = browser.run(overflowScript).toString();
        EXPECT_EQ(faults, "") << width << "x" << height;
        browser.run("window.scrollTo(0, 0); return true;");
        browser.screenshot("web-page-" + std::to_string(width) + ".png", true);
    }
    // The README's: the desktop's window at the top and at the lists, and a
    // phone's screen at the
    // timelapses and at the events, cut from the whole page as a phone
    // (with no scroll bar) shows it.
    browser.screenshot("web-interface-desktop.png");
    browser.run("document.getElementById('motion-view').scrollIntoView(); return true;");
    browser.screenshot("web-interface-desktop-lists.png");
    browser.resize(390, 844);
    ASSERT_TRUE(browser.waitUntil("return document.documentElement.clientWidth < 390"));
    browser.screenshot("web-page-390.png", true);
    const cv::Mat page = cv::imread("web-page-390.png");
    ASSERT_EQ(page.cols, 390);
    for (const auto& [name, id] :
         {std::pair<std::string, std::string>{"web-interface-phone.png", "timelapses"},
          {"web-interface-phone-lists.png", "motion-view"}})
    {
        const int top = browser
                            .run("return Math.round(document.getElementById('" + id +
                                 "').closest('section')"
                                 ".getBoundingClientRect().top + window.scrollY)")
                            .convert<int>();
        EXPECT_TRUE(
            cv::imwrite(name, page(cv::Rect(0, std::max(0, std::min(top - 8, page.rows - 844)), 390, 844))));
    }
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// Page 1 of the gallery holds still while the owner has scrolled to it and a
// timelapse adds a picture a second: the newcomers are counted on a button,
// which brings them in.
TEST(WebBrowser, TheGalleryHoldsStillWhilePicturesArrive)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 160, 120));
    const std::uint16_t port = program.port();
    ASSERT_EQ(
        TestSupport::httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
                                 R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 3600000, "fps": 5})")
            .status,
        201);
    Browser browser(390, 844);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(browser.waitUntil("return document.querySelectorAll('#pictures figure').length > 0"));
    browser.run("document.getElementById('pictures').scrollIntoView(); return true;");
    const std::string fresh = "parseInt(document.getElementById('pictures-fresh').textContent)";
    const std::string first = "document.querySelector('#pictures figure').title";
    ASSERT_TRUE(
        browser.waitUntil("return !document.getElementById('pictures-fresh').hidden && " + fresh + " >= 1"))
        << browser.run("return document.getElementById('pictures-page').textContent").toString();
    // Every change of the gallery's first picture from now on is counted.
    browser.run("window.held = " + first + "; window.moved = 0; new MutationObserver(() => { if (" + first +
                " !== window.held) ++window.moved; }).observe(document.getElementById('pictures'), "
                "{childList: true}); return true;");
    const int counted = browser.run("return " + fresh).convert<int>();
    EXPECT_TRUE(browser.waitUntil("return " + fresh + " >= " + std::to_string(counted + 2)))
        << "the count grows";
    EXPECT_EQ(browser.run("return window.moved").convert<int>(), 0) << "the first picture stays";
    EXPECT_TRUE(browser
                    .run("const t = document.getElementById('pictures-fresh').textContent; return "
                         "/^(1 new picture|([2-9]|[1-9][0-9]+) new pictures)$/.test(t);")
                    .convert<bool>())
        << browser.run("return document.getElementById('pictures-fresh').textContent").toString();

    const std::string newest = Poco::JSON::Parser()
                                   .parse(TestSupport::httpRequest(port, "GET", "/api/pictures?size=1").body)
                                   .extract<Poco::JSON::Object::Ptr>()
                                   ->getValue<std::string>("newest");
    browser.run("document.getElementById('pictures-fresh').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("return " + first + " >= '" + newest + "'"))
        << browser.run("return " + first).toString() << " before " << newest;
    // The owner's own picture comes in at once.
    browser.run("document.getElementById('take').click(); return true;");
    ASSERT_TRUE(
        browser.waitUntil("return document.getElementById('take-message').textContent.startsWith('Saved ')"));
    const std::string taken =
        browser.run("return document.getElementById('take-message').textContent.substring(6)").toString();
    EXPECT_TRUE(
        browser.waitUntil("return [...document.querySelectorAll('#pictures figure')].some(f => f.title "
                          "=== '" +
                          taken + "')"))
        << taken;
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}

// A film made from the page: the dialog starts it, the progress shows, and
// the finished MP4 plays in the page's <video> and seeks (by Range requests).
TEST(WebBrowser, AFilmIsMadeFromThePageAndPlays)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("white", 320, 240));
    Poco::File(program.dir() / ".pictures").createDirectories();
    for (int i = 0; i < 30; ++i)
    {
        char name[40];
        std::snprintf(name, sizeof name, ".pictures/IMG_20160102T0304%02dZ.jpg", i + 10);
        cv::imwrite(program.dir() / name, cv::Mat(240, 320, CV_8UC3, cv::Scalar(8 * i, 120, 240 - 8 * i)));
    }
    Browser browser(1000, 900);
    browser.open("http://127.0.0.1:" + std::to_string(program.port()) + "/");
    ASSERT_TRUE(browser.waitUntil("return document.getElementById('render-open') !== null"));
    browser.run("document.getElementById('render-open').click();");
    ASSERT_TRUE(browser.waitUntil("return document.getElementById('render-dialog').open"));
    browser.run("const f = document.getElementById('render-form').elements;"
                "f.folder.value = '.'; f.span.value = 'all'; f.pace.value = 'seconds'; f.seconds.value = '1';"
                "f.span.dispatchEvent(new Event('change', {bubbles: true}));"
                "document.getElementById('render-start').click();");
    EXPECT_TRUE(browser.waitUntil("return !document.getElementById('render-progress').hidden && "
                                  "document.getElementById('render-state').textContent !== ''"))
        << "the progress shows";
    ASSERT_TRUE(
        browser.waitUntil("return document.getElementById('render-state').textContent.startsWith('Done')"))
        << browser.run("return document.getElementById('render-state').textContent").toString();
    EXPECT_TRUE(
        browser
            .run("const b = document.getElementById('render-bar'); return b.value === b.max && b.max === 24")
            .convert<bool>());
    EXPECT_TRUE(browser.run("return document.getElementById('render-download').getAttribute('download')")
                    .toString()
                    .find(".mp4") != std::string::npos);
    ASSERT_TRUE(browser.waitUntil("return document.getElementById('render-video').readyState === 4"))
        << "HAVE_ENOUGH_DATA";
    browser.run("const v = document.getElementById('render-video'); v.muted = true; v.play();");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('render-video').currentTime > 0.2"))
        << "it plays";
    browser.run(
        "const v = document.getElementById('render-video'); v.pause(); window.seekedTo = -1;"
        "v.addEventListener('seeked', () => { window.seekedTo = v.currentTime; }); v.currentTime = 0.5;");
    EXPECT_TRUE(browser.waitUntil("return Math.abs(window.seekedTo - 0.5) < 0.05")) << "it seeks";

    // A film of a day chosen is asked for from the day's own button.
    EXPECT_TRUE(browser.run("return document.getElementById('day-render').hidden").convert<bool>());
    browser.run("const d = document.getElementById('day'); d.value = '2016-01-02';"
                "d.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(browser.waitUntil("return !document.getElementById('day-render').hidden"));
    browser.run("document.getElementById('day-render').click(); return true;");
    EXPECT_TRUE(browser.waitUntil("const f = document.getElementById('render-form').elements;"
                                  "return document.getElementById('render-dialog').open && "
                                  "f.span.value === 'day' && f.day.value === '2016-01-02'"));
}
