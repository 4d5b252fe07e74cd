#include "web/Server.h"
#include "web/Media.h"

#include "tests/support/Http.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

using TestSupport::httpRequest;
using TestSupport::rawRequest;
using TestSupport::TempDir;

namespace
{
constexpr const char* secret = "the secret outside the picture directory";

// A server over a few routes like the real ones: pictures found by name in a
// picture directory beside a secret file, and changes that are counted.
class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(_dir / "pictures").createDirectory();
        std::ofstream(_dir / "secret.txt") << secret;
        std::ofstream(_dir / "pictures/IMG_20160102T030405Z.jpg") << "a picture";
    }

    void start(Web::Settings settings = {})
    {
        settings.port = 0;
        _media = std::make_unique<Web::Media>(Web::Media::Places{{_dir / "pictures/"}, {}});
        std::vector<Web::Route> routes = {
            {"GET", "/hello", [](Web::Call& call) { call.sendBytes("text/plain", "hello", 5); }},
            {"GET", "/pictures/*",
             [this](Web::Call& call)
             {
                 const auto file = _media->findPicture(call.param(0));
                 if (!file)
                     throw Web::HttpError(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not found");
                 call.sendFile(file->path, "image/jpeg");
             }},
            {"POST", "/api/things",
             [this](Web::Call& call)
             {
                 const auto body = call.jsonBody();
                 ++_changes;
                 call.sendJson(Poco::Net::HTTPResponse::HTTP_CREATED, body);
             }},
            {"DELETE", "/api/things/*",
             [this](Web::Call& call)
             {
                 ++_changes;
                 call.sendJson(Poco::Net::HTTPResponse::HTTP_OK, call.param(0));
             }},
        };
        _server = std::make_unique<Web::Server>(settings, routes, Poco::Logger::get("ServerTest"));
    }

    std::uint16_t port() const { return _server->port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

    TempDir _dir;
    std::unique_ptr<Web::Media> _media;
    std::atomic<int> _changes{0};
    std::unique_ptr<Web::Server> _server;
};

std::string get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string post(const std::string& target, const std::string& headers, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
} // namespace

TEST_F(ServerTest, HostileRequestsAreRefusedWithoutReadingOrChangingAnything)
{
    start();
    // A link in the picture directory with a picture's name, out to the secret.
    Poco::File(_dir / "secret.txt")
        .linkTo(_dir / "pictures/IMG_20160102T030406Z.jpg", Poco::File::LINK_SYMBOLIC);
    const std::string json = "Content-Type: application/json\r\nOrigin: http://127.0.0.1\r\n";

    struct Case
    {
        std::string what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"a picture, for comparison", get("/pictures/IMG_20160102T030405Z.jpg"), 200},
        {"bad percent escape", get("/pictures/%zz"), 400},
        {"percent at the end", get("/pictures/IMG_%"), 400},
        {"half an escape", get("/hello?x=%4"), 400},
        {"dot dot", get("/pictures/../secret.txt"), 404},
        {"encoded dots and slash", get("/pictures/%2e%2e%2fsecret.txt"), 404},
        {"encoded slashes", get("/pictures/..%2F..%2Fsecret.txt"), 404},
        {"absolute path", get("/pictures/%2Fetc%2Fpasswd"), 404},
        {"absolute path in the target", get("//etc/passwd"), 404},
        {"a picture name that links out", get("/pictures/IMG_20160102T030406Z.jpg"), 404},
        {"overlong address", get("/hello?" + std::string(20000, 'a')), 400},
        {"overlong header", get("/hello", "X-Long: " + std::string(10000, 'b') + "\r\n"), 400},
        {"oversize body", post("/api/things", json, "{\"a\":\"" + std::string(70000, 'c') + "\"}"), 413},
        {"bad JSON", post("/api/things", json, "{\"start\": 1,"), 400},
        {"JSON that is no object", post("/api/things", json, "[1, 2]"), 400},
        {"wrong method", "PUT /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405},
        {"a change by GET", get("/api/things"), 405},
        {"cross-site form post",
         post("/api/things", "Content-Type: text/plain\r\nOrigin: http://127.0.0.1\r\n", "{}"), 403},
        {"foreign origin",
         post("/api/things", "Content-Type: application/json\r\nOrigin: http://evil.example\r\n", "{}"), 403},
        {"no origin", post("/api/things", "Content-Type: application/json\r\n", "{}"), 403},
        {"foreign delete",
         "DELETE /api/things/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Type: "
         "application/json\r\nConnection: close\r\n\r\n",
         403},
        {"unknown path", get("/etc/passwd"), 404},
        {"a version that is no HTTP version", "POST /api Origin: http://b\r\nContent-Length: 2\r\n\r\n{}",
         400},
        {"a version this server does not speak", "GET /hello HTTP/2.0\r\n\r\n", 400},
        {"another version expecting to continue", "GET /hello HTTP/2.1\r\nExpect: 100-continue\r\n\r\n", 400},
    };
    for (const Case& c : cases)
    {
        const auto reply = rawRequest(port(), c.request);
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.body;
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << c.what;
    }
    EXPECT_EQ(_changes, 0);
    // The server is still there, and a change from its own page goes through.
    EXPECT_EQ(
        httpRequest(port(), "POST", "/api/things", TestSupport::sameOriginJson(port()), "{\"a\":1}").status,
        201);
    EXPECT_EQ(_changes, 1);
}

TEST_F(ServerTest, ErrorsAreJsonAndMethodsAreListed)
{
    start();
    const auto reply = httpRequest(port(), "PUT", "/api/things");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.headers.get("Allow", ""), "POST");
    EXPECT_EQ(reply.headers.get("Content-Type", ""), "application/json");
    EXPECT_EQ(reply.body, "{\"error\":\"Method not allowed\"}");
    EXPECT_EQ(httpRequest(port(), "GET", "/hello").headers.get("X-Content-Type-Options", ""), "nosniff");
}

TEST_F(ServerTest, PasswordIsRequiredAndGuessingIsStopped)
{
    Web::Settings settings;
    settings.password = "p4ss:word";
    start(settings);
    const auto challenge = httpRequest(port(), "GET", "/hello");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_NE(challenge.headers.get("WWW-Authenticate", "").find("Basic"), std::string::npos);

    const auto login = [&](const std::string& user, const std::string& password)
    {
        return httpRequest(port(), "GET", "/hello",
                           {{"Authorization", TestSupport::basicAuth(user, password)}})
            .status;
    };
    EXPECT_EQ(login("lumivex", "p4ss:word"), 200);
    EXPECT_EQ(login("lumivex", "p4ss:wor"), 401);
    EXPECT_EQ(login("lumivex", "p4ss:word2"), 401);
    EXPECT_EQ(login("other", "p4ss:word"), 401);
    EXPECT_EQ(httpRequest(port(), "GET", "/hello", {{"Authorization", "Basic !!!"}}).status, 401);
    // The fifth failure in a row locks the address out, the right password too.
    EXPECT_EQ(login("lumivex", "guess"), 401);
    EXPECT_EQ(login("lumivex", "p4ss:word"), 429);
    EXPECT_EQ(httpRequest(port(), "POST", "/api/things", TestSupport::sameOriginJson(port()), "{}").status,
              429);
    EXPECT_EQ(_changes, 0);
}

namespace
{
// Sends requests on one connection as a client that keeps it alive would,
// and returns the status line of every answer.
std::vector<std::string> answersOnOneConnection(std::uint16_t port, const std::string& requests)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    socket.sendBytes(requests.data(), static_cast<int>(requests.size()));
    socket.shutdownSend();
    std::string text;
    char buffer[4096];
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
    }
    std::vector<std::string> lines;
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
        lines.push_back(text.substr(at, text.find("\r\n", at) - at));
    return lines;
}
} // namespace

// A body that a refused request leaves unread is never taken for a request
// of its own: one hidden in a cross-site form's body would otherwise pass as
// a change from the server's own page.
TEST_F(ServerTest, ABodyLeftUnreadIsNotTheNextRequest)
{
    start();
    const std::string smuggled = "DELETE /api/things/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
                                 "http://127.0.0.1\r\nContent-Type: application/json\r\n\r\n";
    const std::string keptAlive = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto form = [&](const std::string& body, const std::string& transfer)
    {
        return "POST /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
               "Content-Type: text/plain\r\n" +
               transfer + "\r\n" + body;
    };
    const std::string chunked = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", smuggled.size());
    const std::string chunkedHex = hex + chunked.substr(std::to_string(smuggled.size()).size());

    using Lines = std::vector<std::string>;
    EXPECT_EQ(answersOnOneConnection(
                  port(),
                  form(smuggled, "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") + keptAlive),
              (Lines{"HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"}));
    EXPECT_EQ(answersOnOneConnection(port(), form(chunkedHex, "Transfer-Encoding: chunked\r\n") + keptAlive),
              (Lines{"HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"}));
    // Too large to be read: refused, and the connection is closed.
    EXPECT_EQ(answersOnOneConnection(port(), form(smuggled, "Content-Length: 100000\r\n") + keptAlive),
              (Lines{"HTTP/1.1 403 Forbidden"}));
    EXPECT_EQ(_changes, 0);
}

TEST(Guard, LockoutEndsAndOtherAddressesAreNotHeldUp)
{
    Web::Guard guard("me", "pw");
    const std::string right = TestSupport::basicAuth("me", "pw");
    const Poco::Timestamp start;
    for (int i = 0; i < Web::Guard::maxFailures; ++i)
        EXPECT_EQ(guard.check("10.0.0.1", TestSupport::basicAuth("me", "x"), start),
                  Web::Guard::Verdict::Wrong);
    EXPECT_EQ(guard.check("10.0.0.1", right, start), Web::Guard::Verdict::LockedOut);
    EXPECT_EQ(guard.check("10.0.0.2", right, start), Web::Guard::Verdict::Allowed);
    EXPECT_EQ(guard.check("10.0.0.2", "", start), Web::Guard::Verdict::Missing);
    EXPECT_EQ(guard.check("10.0.0.1", right, start + Web::Guard::lockout + 1), Web::Guard::Verdict::Allowed);

    EXPECT_TRUE(Web::Guard::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(Web::Guard::constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(Web::Guard::constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(Web::Guard::constantTimeEquals("abc", ""));
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreTurnedAway)
{
    Web::Settings settings;
    settings.maxClients = 2;
    start(settings);
    // Two clients that connect and say nothing hold both places.
    Poco::Net::StreamSocket first(Poco::Net::SocketAddress("127.0.0.1", port()));
    Poco::Net::StreamSocket second(Poco::Net::SocketAddress("127.0.0.1", port()));
    ASSERT_TRUE(TestSupport::waitFor([&] { return rawRequest(port(), get("/hello")).status == 503; },
                                     std::chrono::seconds(30)));
    first.close();
    second.close();
    EXPECT_TRUE(TestSupport::waitFor([&] { return rawRequest(port(), get("/hello")).status == 200; },
                                     std::chrono::seconds(30)));
}

TEST_F(ServerTest, StoppingEndsOpenConnections)
{
    start();
    Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", port()));
    const auto started = std::chrono::steady_clock::now();
    _server->stop();
    // Well before the idle connection's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_THROW(httpRequest(port(), "GET", "/hello"), Poco::Exception);
}

TEST(RouteMatching, StarsTakeOneWholeSegment)
{
    using Params = std::vector<std::string>;
    EXPECT_EQ(Web::matchRoute("/", "/"), Params{});
    EXPECT_EQ(Web::matchRoute("/videos/*", "/videos/a b.avi"), Params{"a b.avi"});
    EXPECT_EQ(Web::matchRoute("/a/*/b", "/a/x/b"), Params{"x"});
    EXPECT_FALSE(Web::matchRoute("/videos/*", "/videos/"));
    EXPECT_FALSE(Web::matchRoute("/videos/*", "/videos/a/b"));
    EXPECT_FALSE(Web::matchRoute("/videos/*", "/videos"));
    EXPECT_FALSE(Web::matchRoute("/hello", "/hello/"));
}
