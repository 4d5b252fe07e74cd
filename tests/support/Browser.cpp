/*
 * Drives a headless Chromium through chromedriver, which takes WebDriver commands as JSON over
 * HTTP. The constructor starts the driver, waits until it answers and opens a session; the page
 * operations then post to that session's path through command(), which unwraps the reply or
 * throws. Driver and browser keep their files in a temporary home directory. Its path also serves
 * close() as the mark by which to find browser processes left running.
 */
#include "tests/support/Browser.h"

#include "tests/support/Http.h"

#include <Poco/Base64Decoder.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace TestSupport
{
namespace
{
constexpr const char* chromium = "/usr/bin/chromium";
constexpr const char* chromedriver = "/usr/bin/chromedriver";

// Gives the text as a JSON string with its quotes and escapes, so that scripts with quotes or line
// breaks can be put into a request body.
std::string quoted(const std::string& text)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(Poco::Dynamic::Var(text), out);
    return out.str();
}
} // namespace

bool Browser::available()
{
    return Poco::File(chromium).exists() && Poco::File(chromedriver).exists();
}

Browser::Browser(int width, int height, const std::vector<std::string>& arguments)
    : _port(freePort()), _home(std::make_unique<TempDir>())
{
    // With HOME in the temporary directory, settings of the user running the tests are neither
    // read nor changed.
    _driver = std::make_unique<ChildProcess>(
        std::vector<std::string>{chromedriver, "--port=" + std::to_string(_port), "--allowed-ips=127.0.0.1"},
        _home->path(), std::map<std::string, std::optional<std::string>>{{"HOME", _home->path()}});
    const bool ready = waitFor(
        [&]
        {
            // Until the driver listens, the request fails with an exception, which here means "ask
            // again".
            try
            {
                return httpRequest(_port, "GET", "/status").status == 200;
            }
            catch (const Poco::Exception&)
            {
                return false;
            }
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    if (!ready)
        throw std::runtime_error("chromedriver did not start: " + _driver->err());

    // Root on a CI machine: Chromium's sandbox needs a user of its own.
    const std::string capabilities =
        std::string(
            R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":")") +
        chromium + R"(","args":["--headless=new","--no-sandbox","--disable-gpu","--disable-dev-shm-usage",)" +
        R"("--no-first-run","--user-data-dir=)" + _home->path() + R"(/profile","--window-size=)" +
        std::to_string(width) + "," + std::to_string(height) + "\"" +
        [&]
    {
        // Each extra argument brings its own leading comma, so an empty list adds nothing:
        // "--lang=de" becomes ,"--lang=de". It goes into the JSON as it stands and so must hold no
        // quote or backslash.
        std::string more;
        for (const std::string& argument : arguments)
            more += ",\"" + argument + "\"";
        return more;
    }() +
        R"(]}}}})";
    try
    {
        const Poco::Dynamic::Var session = command("POST", "/session", capabilities);
        _session = session.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("sessionId");
        // Headless Chromium makes its first window at least 500 pixels wide
        // whatever --window-size says; a window resized later takes a phone's.
        resize(width, height);
    }
    catch (...)
    {
        // The destructor does not run for a constructor that throws, so the driver and a browser
        // already started are ended here.
        close();
        throw;
    }
}

Browser::~Browser()
{
    close();
}

// Called by the destructor and by a constructor that fails, so it copes with a session that was
// never opened. The session is deleted first, while the driver is still there to close its
// browser.
void Browser::close()
{
    // Nothing may escape here, since a destructor must not throw; a driver that no longer answers
    // is dealt with by the signals below.
    try
    {
        if (!_session.empty())
            command("DELETE", "/session/" + _session, "");
    }
    catch (...)
    {
    }
    _session.clear();
    _driver->signal(SIGTERM);
    _driver->wait(std::chrono::seconds(30));
    // A browser that its driver left behind, known by its own profile
    // directory, so that nothing else is touched.
    const std::string mark = "--user-data-dir=" + _home->path() + "/profile";
    std::vector<std::string> pids;
    Poco::File("/proc").list(pids);
    for (const std::string& pid : pids)
    {
        // In /proc the names made of digits alone are processes; the rest are skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The arguments in cmdline are separated by zero bytes, so the file is read whole into a
        // string, and the mark is found within one argument. A process that has ended meanwhile
        // gives an empty string and no match.
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(mark) != std::string::npos)
            ::kill(std::stoi(pid), SIGKILL);
    }
}

// Returns the "value" member of the reply, which is null for commands with no result.
Poco::Dynamic::Var Browser::command(const std::string& method, const std::string& path,
                                    const std::string& body)
{
    const HttpReply reply =
        httpRequest(_port, method, path, {{"Content-Type", "application/json; charset=utf-8"}}, body);
    Poco::Dynamic::Var value;
    try
    {
        // Parsed before the status is looked at: WebDriver sends its errors as JSON too, and they
        // are reported below with their body. A reply that is no JSON object ends in the catch.
        value = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->get("value");
    }
    catch (const Poco::Exception&)
    {
        throw std::runtime_error("WebDriver " + path + " answered " + reply.body);
    }
    if (reply.status != 200)
        throw std::runtime_error("WebDriver " + path + ": " + reply.body);
    return value;
}

void Browser::open(const std::string& url)
{
    command("POST", "/session/" + _session + "/url", "{\"url\":" + quoted(url) + "}");
}

void Browser::resize(int width, int height)
{
    command("POST", "/session/" + _session + "/window/rect",
            "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}");
}

// WebDriver runs the script as the body of a function, so it needs a return to give a result:
// "return 1 + 1" gives 2, "1 + 1" gives null.
Poco::Dynamic::Var Browser::run(const std::string& script)
{
    return command("POST", "/session/" + _session + "/execute/sync",
                   "{\"script\":" + quoted(script) + ",\"args\":[]}");
}

// The script has to return true itself. Errors other than a TypeError are thrown on in the page
// and make run() throw instead of being waited out.
bool Browser::waitUntil(const std::string& script, std::chrono::milliseconds timeout)
{
    return waitFor(
        [&]
        {
            // The page redraws its lists as it polls, so an element asked
            // for may be gone for a moment: that is "not yet", not a fault.
            const Poco::Dynamic::Var result = run(
                "try { " + script + " } catch (e) { if (e instanceof TypeError) return false; throw e; }");
            // Anything but a boolean counts as not yet, so a script returning the element it
            // found, rather than a comparison, would wait until the timeout.
            return result.isBoolean() && result.extract<bool>();
        },
        timeout, std::chrono::milliseconds(200));
}

// Uses chromedriver's own command for passing a call on to the DevTools protocol, as WebDriver has
// none for time zones. The zone is a name such as Europe/Berlin and goes into the JSON unescaped.
void Browser::timeZone(const std::string& zone)
{
    command("POST", "/session/" + _session + "/goog/cdp/execute",
            R"({"cmd": "Emulation.setTimezoneOverride", "params": {"timezoneId": ")" + zone + R"("}})");
}

// The plain WebDriver screenshot shows what fits the window, so a whole page is taken through the
// DevTools protocol, with a clip as tall as the document. Either way the picture comes back as
// base64 text.
void Browser::screenshot(const std::string& path, bool wholePage)
{
    std::string encoded;
    if (wholePage)
    {
        // The page's width and height, as the clip's JSON.
        const std::string size = run("return '\"width\": ' + window.innerWidth + "
                                     "', \"height\": ' + document.documentElement.scrollHeight")
                                     .toString();
        // size fills in the clip's last members, for example "width": 390, "height": 2400, and the
        // three braces after it close the clip, the params and the body.
        encoded = command("POST", "/session/" + _session + "/goog/cdp/execute",
                          R"({"cmd": "Page.captureScreenshot", "params": {"captureBeyondViewport": true, )"
                          R"("clip": {"x": 0, "y": 0, "scale": 1, )" +
                              size + "}}}")
                      .extract<Poco::JSON::Object::Ptr>()
                      ->getValue<std::string>("data");
    }
    else
        encoded = command("GET", "/session/" + _session + "/screenshot", "").toString();
    std::istringstream in(encoded);
    Poco::Base64Decoder decoder(in);
    // Opened as binary, since the decoded bytes are a picture and not text.
    std::ofstream out(path, std::ios::binary);
    Poco::StreamCopier::copyStream(decoder, out);
}
} // namespace TestSupport
