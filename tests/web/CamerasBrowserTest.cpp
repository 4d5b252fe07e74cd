#include "tests/support/Browser.h"
#include "tests/support/Http.h"
#include "tests/web/BrowserChecks.h"
#include "tests/web/WebProgram.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using TestSupport::Browser;

namespace
{
// A test pattern at 640x480 and 5 frames a second, to spare the machine's
// CPU with three of them.
std::string slowPattern(const std::string& pattern)
{
    return "videotestsrc pattern=" + pattern +
           " ! video/x-raw,width=640,height=480,framerate=5/1 ! videoconvert ! video/x-raw,format=BGR ! "
           "appsink";
}

Poco::JSON::Object::Ptr getJson(std::uint16_t port, const std::string& path)
{
    const auto reply = TestSupport::httpRequest(port, "GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
}

// Each camera's live viewers, by name.
std::map<std::string, int> streamClients(std::uint16_t port)
{
    std::map<std::string, int> clients;
    const auto cameras = getJson(port, "/api/cameras")->getArray("cameras");
    for (std::size_t i = 0; i < cameras->size(); ++i)
        clients[cameras->getObject(i)->getValue<std::string>("name")] =
            cameras->getObject(i)->getValue<int>("streamClients");
    return clients;
}

std::vector<std::string> pictureNames(std::uint16_t port, const std::string& camera)
{
    std::vector<std::string> names;
    const auto pictures = getJson(port, "/api/cameras/" + camera + "/pictures")->getArray("pictures");
    for (std::size_t i = 0; i < pictures->size(); ++i)
        names.push_back(pictures->getObject(i)->getValue<std::string>("name"));
    return names;
}

// True once the grid shows the three cameras in order, each tile with a
// frame of its camera's scaled stream no wider than it asked for.
constexpr const char* gridShows = R"(
const tiles = [...document.querySelectorAll('#cameras li')];
return !document.getElementById('grid-view').hidden && tiles.length === 3 && tiles.every((tile, i) => {
  const img = tile.querySelector('img');
  const asked = /\/cameras\/([a-z]+)\/stream\.mjpg\?width=([0-9]+)/.exec(img.src);
  return asked && asked[1] === 'abc'[i] && tile.querySelector('.name').textContent === asked[1] &&
      img.complete && img.naturalWidth > 0 && img.naturalWidth <= Number(asked[2]) &&
      tile.querySelector('.state').textContent === 'open';
});
)";

// The grid's columns: the tiles' distinct left edges.
constexpr const char* gridColumns =
    "return new Set([...document.querySelectorAll('#cameras li')].map(t => t.offsetLeft)).size";
} // namespace

// Three cameras on one board: the page opens on a grid of their live views,
// each scaled to its tile; a tap opens a camera's own view, where a picture
// lands with that camera; back returns to the grid. On a phone and a desktop
// nothing passes its box. The grid's screenshots are the README's.
TEST(CamerasBrowser, TheGridShowsEveryCameraAndATapOpensItsView)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    // The first camera's source comes from LUMIVEX_CAMERA.
    WebProgram program(slowPattern("smpte"), "cameras = a, b, c\ncamera.b.source = " + slowPattern("ball") +
                                                 "\ncamera.c.source = " + slowPattern("pinwheel") +
                                                 "\nhttp.stream-fps = 5\n");
    const std::uint16_t port = program.port();
    Browser browser(390, 844);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");

    // Per size: the camera tapped, the grid's columns, the screenshot, and
    // the picture's brightness by its pattern (ball: a small ball on black;
    // smpte: bright bars).
    struct Case
    {
        int width, height;
        std::string camera;
        int minColumns, maxColumns;
        std::string screenshot;
        bool bright;
    };
    for (const Case& size : {Case{390, 844, "b", 2, 2, "web-interface-cameras-phone.png", false},
                             Case{1280, 900, "a", 3, 3, "web-interface-cameras.png", true}})
    {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        browser.resize(size.width, size.height);
        ASSERT_TRUE(browser.waitUntil(gridShows))
            << browser
                   .run("return [...document.querySelectorAll('#cameras img')].map(i => i.src + ' ' + "
                        "i.naturalWidth).join()")
                   .toString();
        const int columns = browser.run(gridColumns).convert<int>();
        EXPECT_GE(columns, size.minColumns);
        EXPECT_LE(columns, size.maxColumns);
        EXPECT_TRUE(TestSupport::waitFor(
            [&] {
                return streamClients(port) == std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}};
            }))
            << "one stream a tile";
        EXPECT_EQ(browser.run(overflowScript).toString(), "");
        // As a phone shows it, without the window's scroll bar: cut from
        // the whole page.
        browser.screenshot(size.screenshot, true);
        const cv::Mat page = cv::imread(size.screenshot);
        ASSERT_EQ(page.cols, size.width);
        EXPECT_TRUE(
            cv::imwrite(size.screenshot, page(cv::Rect(0, 0, size.width, std::min(page.rows, size.height)))));

        // A tap opens the camera's view; the grid's streams go.
        browser.run("performance.clearResourceTimings(); document.querySelector('#cameras li:nth-child(" +
                    std::to_string(size.camera[0] - 'a' + 1) + ") a').click(); return true;");
        EXPECT_TRUE(browser.waitUntil("return document.getElementById('camera').textContent === '" +
                                      size.camera + ": open' && location.hash === '#camera=" + size.camera +
                                      "' && document.getElementById('live').naturalWidth > 0"))
            << browser.run("return document.getElementById('camera').textContent + ' ' + location.hash")
                   .toString();
        EXPECT_TRUE(TestSupport::waitFor(
            [&]
            {
                std::map<std::string, int> only{{"a", 0}, {"b", 0}, {"c", 0}};
                only[size.camera] = 1;
                return streamClients(port) == only;
            }))
            << "the view's live view alone";
        EXPECT_EQ(browser.run(overflowScript).toString(), "");
        browser.screenshot("web-camera-" + size.camera + ".png");

        // A picture taken there lands with that camera, of its pattern.
        browser.run("document.getElementById('take').click(); return true;");
        ASSERT_TRUE(browser.waitUntil(
            "return document.getElementById('take-message').textContent.startsWith('Saved ')"));
        const std::string taken =
            browser.run("return document.getElementById('take-message').textContent.substring(6)").toString();
        for (const std::string camera : {"a", "b", "c"})
        {
            const auto names = pictureNames(port, camera);
            EXPECT_EQ(std::count(names.begin(), names.end(), taken), camera == size.camera ? 1 : 0) << camera;
        }
        const auto file =
            TestSupport::httpRequest(port, "GET", "/cameras/" + size.camera + "/pictures/" + taken);
        ASSERT_EQ(file.status, 200);
        const cv::Mat picture = cv::imdecode(std::vector<unsigned char>(file.body.begin(), file.body.end()),
                                             cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(picture.empty());
        if (size.bright)
            EXPECT_GT(cv::mean(picture)[0], 100);
        else
            EXPECT_LT(cv::mean(picture)[0], 60);
        EXPECT_TRUE(browser.waitUntil("return [...document.querySelectorAll('#pictures figure')].some(f => "
                                      "f.title === '" +
                                      taken + "')"))
            << "in its view's gallery";

        // Its motion watch is the one started there, and everything the
        // view asked for was that camera's. (The streams are left out: a
        // stream is listed when it ends, the tiles' as the grid let them go;
        // the live view's is the camera's, as its viewers above say.)
        const auto watching = [&](const std::string& camera) {
            return getJson(port, "/api/cameras/" + camera + "/status")
                ->getObject("motion")
                ->getValue<bool>("on");
        };
        for (const std::string toggled : {"Stop watching", "Start watching"})
        {
            browser.run("document.getElementById('motion-toggle').click(); return true;");
            EXPECT_TRUE(browser.waitUntil(
                "return document.getElementById('motion-toggle').textContent === '" + toggled + "'"));
            for (const std::string camera : {"a", "b", "c"})
                EXPECT_EQ(watching(camera), camera == size.camera && toggled == "Stop watching") << camera;
        }
        EXPECT_EQ(browser
                      .run("return performance.getEntriesByType('resource').map(e => new URL(e.name))"
                           ".filter(u => u.protocol === 'http:').map(u => u.pathname).filter(p => "
                           "!p.endsWith('/stream.mjpg') && "
                           "!p.startsWith('/cameras/" +
                           size.camera + "/') && !p.startsWith('/api/cameras/" + size.camera +
                           "/') && p !== '/api/cameras').join(' ')")
                      .toString(),
                  "");

        // Back returns to the grid.
        browser.run("history.back(); return true;");
        EXPECT_TRUE(browser.waitUntil(gridShows));
        EXPECT_TRUE(browser.run("return document.getElementById('camera-view').hidden").convert<bool>());
    }

    // An address with a camera in it opens its view, and the header leads
    // back to the grid.
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/#camera=c");
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('camera').textContent === 'c: open' && "
                                  "document.getElementById('grid-view').hidden"));
    browser.run("document.getElementById('to-cameras').click(); return true;");
    EXPECT_TRUE(browser.waitUntil(gridShows));
    browser.open("about:blank");
    EXPECT_EQ(program.quit().status, 0);
}
