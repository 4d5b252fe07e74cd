#include "tests/web/WebProgram.h"

#include "tests/support/Browser.h"
#include "tests/support/Http.h"
#include "tests/support/Sources.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

using Poco::JSON::Object;
using TestSupport::Browser;

namespace
{
Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// The page's state of the player, as a person would read it.
const std::string frameText = "return document.getElementById('player-frame').textContent";
} // namespace

// On a phone, a video that a running timelapse grows plays on across its
// renames: new frames come as it grows, no frame breaks, it is marked as
// recording, and once the timelapse stops the player ends on its newest
// frame with that frame's own time. Full screen puts the controls over the
// picture. The screenshots are left in the test's working directory.
TEST(WebBrowser, APlayerFollowsAGrowingVideoOnAPhone)
{
    if (!Browser::available())
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    WebProgram program(TestSupport::plainPipeline("smpte", 320, 240), "timelapse.path = garden/");
    const std::uint16_t port = program.port();
    ASSERT_EQ(
        TestSupport::httpRequest(
            port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
            R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 1000, "fps": 5, "videos": "latest"})")
            .status,
        201);
    const auto videos = [&]
    { return json(TestSupport::httpRequest(port, "GET", "/api/videos").body)->getArray("videos"); };
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return videos()->size() == 1 && videos()->getObject(0)->getValue<int>("frames") >= 2; }))
        << program.process().err();

    Browser browser(390, 844);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(browser.waitUntil(
        "return [...document.querySelectorAll('#videos button')].some(b => b.textContent === 'Play')"));
    // Every name the player shows, every frame that failed, and the frames shown.
    browser.run(
        "window.seen = { names: new Set(), broken: 0, shown: new Set() };"
        "const p = document.getElementById('player');"
        "p.addEventListener('error', () => ++window.seen.broken);"
        "new MutationObserver(() => {"
        "  window.seen.names.add(document.getElementById('view-title').textContent);"
        "  const t = document.getElementById('player-frame').textContent;"
        "  if (t.includes('could not be read')) ++window.seen.broken;"
        "  window.seen.shown.add(t.split(' · ')[0]);"
        "}).observe(document.getElementById('live-view'), { subtree: true, childList: true, characterData: "
        "true });"
        "[...document.querySelectorAll('#videos button')].find(b => b.textContent === 'Play').click();"
        "return true;");
    ASSERT_TRUE(browser.waitUntil("return document.getElementById('player').naturalWidth === 320"))
        << browser.run(frameText).toString();
    EXPECT_TRUE(browser.run("return !document.getElementById('player-recording').hidden").convert<bool>());
    EXPECT_TRUE(browser.waitUntil("return [...document.querySelectorAll('#videos .recording')]"
                                  ".filter(b => !b.hidden).length === 1"));
    // A film of the timelapse is asked for from its card, of its own folder.
    browser.run("[...document.querySelectorAll('#timelapses button')].find(b => b.textContent === 'Make a "
                "video').click(); return true;");
    EXPECT_TRUE(browser.waitUntil(
        "return document.getElementById('render-dialog').open && "
        "/^\\d{8}T\\d{6}Z/.test(document.getElementById('render-form').elements.folder.value)"))
        << browser.run("return document.getElementById('render-form').elements.folder.value").toString();
    browser.run("document.getElementById('render-dialog').close(); return true;");

    // Three periods, three renames.
    EXPECT_TRUE(browser.waitUntil("return window.seen.names.size >= 4", std::chrono::seconds(60)))
        << browser.run("return [...window.seen.names].join(', ')").toString();
    browser.screenshot("player-growing-phone.png");

    // Full screen on the phone and on a desktop: the box fills the screen,
    // the controls lie over the picture, and the same button leaves it.
    for (const auto& [width, height, shot] : {std::tuple{390, 844, "player-fullscreen-phone.png"},
                                              std::tuple{1280, 900, "player-fullscreen-desktop.png"}})
    {
        browser.resize(width, height);
        browser.run("document.getElementById('player-fullscreen').click(); return true;");
        ASSERT_TRUE(browser.waitUntil("const r = document.querySelector('.screen').getBoundingClientRect();"
                                      "const view = document.documentElement;"
                                      "return r.left === 0 && r.top === 0 && r.width === view.clientWidth && "
                                      "r.height === view.clientHeight"))
            << shot;
        EXPECT_TRUE(browser
                        .run("const picture = document.getElementById('player').getBoundingClientRect();"
                             "return ['player-slider', 'player-toggle', 'player-frame'].every(id => {"
                             "  const r = document.getElementById(id).getBoundingClientRect();"
                             "  return r.width > 0 && r.top >= picture.top && r.bottom <= picture.bottom &&"
                             "         r.left >= 0 && r.right <= document.documentElement.clientWidth; })")
                        .convert<bool>())
            << shot;
        browser.screenshot(shot);
        browser.run("document.getElementById('player-fullscreen').click(); return true;");
        EXPECT_TRUE(browser.waitUntil("return !document.fullscreenElement && "
                                      "!document.querySelector('.screen').classList.contains('full')"))
            << shot;
    }
    browser.resize(390, 844);

    ASSERT_EQ(TestSupport::httpRequest(port, "DELETE", "/api/timelapses/1", TestSupport::sameOriginJson(port))
                  .status,
              200);
    std::string name;
    int frames = 0;
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            const Object::Ptr video = videos()->getObject(0);
            name = video->getValue<std::string>("name");
            frames = video->getValue<int>("frames");
            return !video->getValue<bool>("recording");
        }));
    const std::string last = "Frame " + std::to_string(frames) + " of " + std::to_string(frames);
    EXPECT_TRUE(browser.waitUntil("return document.getElementById('player-recording').hidden && "
                                  "document.getElementById('player-toggle').textContent === 'Play' && "
                                  "document.getElementById('player-frame').textContent.startsWith('" +
                                  last + " · ')"))
        << browser.run(frameText).toString();
    EXPECT_EQ(browser.run("return document.getElementById('view-title').textContent").toString(), name);
    EXPECT_EQ(browser.run(frameText).toString().find("about"), std::string::npos) << "the frame's own time";
    EXPECT_EQ(browser.run("return window.seen.broken").convert<int>(), 0);
    EXPECT_GT(browser.run("return window.seen.shown.size").convert<int>(), 4) << "frames came as it grew";
    EXPECT_EQ(program.quit().status, 0);
}
