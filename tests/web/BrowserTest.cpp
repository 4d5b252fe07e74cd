#include "tests/web/WebProgram.h"

#include "tests/support/Browser.h"
#include "tests/support/Http.h"
#include "tests/support/Sources.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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
        browser.waitUntil("return document.querySelector('#timelapses tr[data-number=\"1\"]') !== null"))
        << "the running timelapse is listed";
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('live').naturalWidth === 640"))
        << "the live view shows";
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('newest').naturalWidth === 640"))
        << "the newest picture shows";
    EXPECT_TRUE(browser.waitUntil("return document.querySelectorAll('#pictures img').length > 0"));
    EXPECT_EQ(program.status()->getValue<int>("streamClients"), 1) << "one live stream for the page";

    browser.run("const form = document.getElementById('start-form');"
                "form.elements.start.value = 'abc'; form.requestSubmit(); return true;");
    EXPECT_TRUE(browser.waitUntil(
        "return document.getElementById('start-message').textContent === "
        "\"Invalid timelapse value for start: 'abc' is not a whole number in digits, such as 1000\""))
        << browser.run("return document.getElementById('start-message').textContent").toString();
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 1u);
    browser.screenshot("web-interface.png");
    EXPECT_GT(Poco::File("web-interface.png").getSize(), 10000u);

    // On a phone's screen nothing is wider than the screen.
    browser.resize(390, 844);
    EXPECT_TRUE(browser.waitUntil("return document.documentElement.scrollWidth <= window.innerWidth"))
        << browser.run("return document.documentElement.scrollWidth").toString();
    browser.screenshot("web-interface-phone.png");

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
    EXPECT_TRUE(browser.waitUntil("return document.querySelector('#events tr button') !== null"))
        << "an event with its clip is listed";
    EXPECT_TRUE(browser.waitUntil("return document.querySelector('#events img').naturalWidth === 320"))
        << "with its picture";
    EXPECT_TRUE(browser.waitUntil("return /^[0-9]+ events? so far; the last at /"
                                  ".test(document.getElementById('motion-last').textContent)"));

    browser.run("document.querySelector('#events tr button').click(); return true;");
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
