#pragma once

#include "tests/support/Process.h"

#include <Poco/Dynamic/Var.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport
{
// Debian's headless Chromium, driven over WebDriver by chromedriver on
// 127.0.0.1, to see a page as a person would.
class Browser
{
public:
    // True when chromium and chromedriver are installed.
    static bool available();

    // Starts chromedriver and a browser session with a window of the given
    // size, and Chromium's arguments besides its own (no quotes in them).
    // Throws std::runtime_error when either does not come up.
    Browser(int width, int height, const std::vector<std::string>& arguments = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void open(const std::string& url);
    void resize(int width, int height);
    // Runs script (a function body; "return" gives its value) in the page.
    Poco::Dynamic::Var run(const std::string& script);
    // Runs script until it returns true or the timeout passes.
    bool waitUntil(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Writes a PNG of the window to path; of the whole page, as tall as it
    // is, with wholePage.
    void screenshot(const std::string& path, bool wholePage = false);
    // Makes the page's clock that of a time zone ("America/New_York"), as if
    // the machine were there; before open().
    void timeZone(const std::string& zone);

private:
    void close();
    Poco::Dynamic::Var command(const std::string& method, const std::string& path, const std::string& body);

    std::uint16_t _port = 0;
    std::unique_ptr<TempDir> _home;
    std::unique_ptr<ChildProcess> _driver;
    std::string _session;
};
} // namespace TestSupport
