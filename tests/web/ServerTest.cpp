/*
 * Starts a real web server on a free loopback port with a handful of small routes, sends it sound,
 * malformed, foreign, slow and crowded requests, and checks the status lines, headers and
 * connection closings that come back. The fixture owns a temporary directory, the server and some
 * atomics; handlers on the server's threads write the atomics and the test thread reads them,
 * above all a count of changes that refused requests must leave alone. A test has to call start()
 * before it asks for the port, host or origin. Other tests call the login guard, the route
 * matcher, the host list and the request parser directly, with no socket between.
 */
#include "web/Server.h"
#include "web/Media.h"
#include "web/RequestReader.h"

#include "tests/support/Http.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <Poco/String.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

using TestSupport::httpRequest;
using TestSupport::rawRequest;
using TestSupport::TempDir;

namespace
{
// The table test looks for this text in each reply, so it must be a phrase that no ordinary answer
// contains.
constexpr const char* secret = "the secret outside the picture directory";

// A server over a few routes like the real ones: pictures found by name in a
// picture directory beside a secret file, and changes that are counted.
class ServerTest : public ::testing::Test
{
protected:
    // Runs before each test body and only lays out files. The server is left to start(), so that
    // each test can choose its settings first.
    void SetUp() override
    {
        // The directory comes first because an ofstream creates no missing directories. Each
        // ofstream is a temporary that closes at the end of its statement, so the files are
        // complete before a server looks at them.
        Poco::File(_dir / "pictures").createDirectory();
        std::ofstream(_dir / "secret.txt") << secret;
        std::ofstream(_dir / "pictures/IMG_20160102T030405Z.jpg") << "a picture";
    }

    // Builds the media index, the routes and the server, in that order. port(), host(), origin(),
    // get() and post() all go through _server, so none of them may be used before this has run.
    void start(Web::Settings settings = {})
    {
        // Port 0 lets the system choose a free port, so test runs side by side do not collide;
        // port() tells which one it was.
        settings.port = 0;
        _media = std::make_unique<Web::Media>(Web::Media::Places{{_dir / "pictures/"}, {}});
        std::vector<Web::Route> routes = {
            {"GET", "/hello", [](Web::Call& call) { call.sendBytes("text/plain", "hello", 5); }},
            {"GET", "/pictures/*",
             [this](Web::Call& call)
             {
                 // The star's segment comes from the client. It is passed only to findPicture(),
                 // and an empty result becomes a 404; the path that is sent is the one the lookup
                 // returned, not one put together from the request.
                 const auto file = _media->findPicture(call.param(0));
                 if (!file)
                     throw Web::HttpError(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not found");
                 call.sendFile(file->path, "image/jpeg");
             }},
            {"POST", "/api/things",
             [this](Web::Call& call)
             {
                 // The body is read before the count goes up: if jsonBody() throws on bad input,
                 // _changes stays as it was and the test can tell that nothing ran.
                 const auto body = call.jsonBody();
                 ++_changes;
                 call.sendJson(Poco::Net::HTTPResponse::HTTP_CREATED, body);
             }},
            {"DELETE", "/api/things/*",
             [this](Web::Call& call)
             {
                 // Counts without reading a body, so a DELETE hidden in another request's bytes
                 // would show in _changes as soon as it was run.
                 ++_changes;
                 call.sendJson(Poco::Net::HTTPResponse::HTTP_OK, call.param(0));
             }},
            // Work that holds its worker until the test lets it go.
            {"GET", "/wait",
             [this](Web::Call& call)
             {
                 // Tells the test that a worker is now inside this handler. The loop ends on
                 // _released, or on stopping() when a test ends early and never releases it.
                 _waiting = true;
                 while (!_released && !call.stopping())
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 call.sendBytes("text/plain", "done", 4);
             }},
            // A live view that sends one part and holds on until the end.
            {"GET", "/stream",
             [](Web::Call& call)
             {
                 // The headers are set before send(), which writes them out; a change after it
                 // would not reach the client.
                 call.response.setContentType("multipart/x-mixed-replace;boundary=b");
                 // The body has no length known beforehand, so the end of the connection marks its
                 // end and the connection can't be kept alive.
                 call.response.setKeepAlive(false);
                 std::ostream& out = call.response.send();
                 // The flush pushes the status line out at once. Tests read its first 12
                 // characters, "HTTP/1.1 200", as proof that the stream is running.
                 out << "--b\r\n" << std::flush;
                 while (!call.stopping() && out.good())
                 {
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     // Writing in each round is what makes a departed client visible: a failed
                     // write turns out.good() false and ends the loop.
                     out << "\r\n" << std::flush;
                 }
             },
             true},
        };
        // Made last, since requests may arrive from here on and the handlers use _media.
        _server = std::make_unique<Web::Server>(settings, routes, Poco::Logger::get("ServerTest"));
    }

    std::uint16_t port() const { return _server->port(); }
    // The address and port as a Host header carries them. Tests send it as the server's own name
    // and alter one part of it for the refusals.
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string origin() const { return "http://" + host(); }

    // Builds a whole GET request. Each header line in extra must end in its own CRLF, because the
    // blank line that ends the header follows directly.
    std::string get(const std::string& target, const std::string& extra = "") const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" + extra +
               "\r\n";
    }

    // Builds a whole POST request with a Content-Length taken from the body, 2 for "{}". The
    // headers must end in CRLF, and an empty hostName stands for this server's own host.
    std::string post(const std::string& target, const std::string& headers, const std::string& body,
                     const std::string& hostName = "") const
    {
        return "POST " + target + " HTTP/1.1\r\nHost: " + (hostName.empty() ? host() : hostName) +
               "\r\nConnection: close\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    TempDir _dir;
    std::unique_ptr<Web::Media> _media;
    // Atomic, like the two flags below, because handlers change it on the server's threads while
    // the test thread reads it.
    std::atomic<int> _changes{0};
    std::atomic<bool> _waiting{false};
    std::atomic<bool> _released{false};
    // Declared last and so destroyed first: the handlers hold this, and the members they use must
    // outlive the server that calls them.
    std::unique_ptr<Web::Server> _server;
};
} // namespace

// Sends a table of requests, each on its own, and compares the status. The entries that expect 200
// show that the same kind of request passes when nothing is wrong with it, so a refusal is due to
// the one thing its entry changes.
TEST_F(ServerTest, HostileRequestsAreRefusedWithoutReadingOrChangingAnything)
{
    start();
    // A link in the picture directory with a picture's name, out to the secret.
    Poco::File(_dir / "secret.txt")
        .linkTo(_dir / "pictures/IMG_20160102T030406Z.jpg", Poco::File::LINK_SYMBOLIC);
    // Headers of a change from the server's own page. It ends in CRLF, so it can be joined to
    // further headers; entries that use it are refused for some other reason.
    const std::string json = "Content-Type: application/json\r\nOrigin: " + origin() + "\r\n";
    const std::string port_ = std::to_string(port());
    // A foreign name with the right port, so that only the name can be the ground for the 421.
    const std::string rebound = "rebind.evil.example:" + port_;
    // Ends a header written by hand. It adds no Content-Length, so entries about lengths and
    // chunks can carry exactly the framing they test, and the head passed in must end in CRLF.
    const auto request = [](const std::string& head, const std::string& body = "")
    { return head + "Connection: close\r\n\r\n" + body; };

    struct Case
    {
        std::string what;
        std::string request;
        // The expected status. From 400 up, the loop also requires the JSON error form of the
        // body.
        int status;
    };
    // The sizes are chosen to pass a limit clearly: the oversize body is 70000 letters plus 8
    // characters of JSON around them, 70008 bytes. Where an entry breaks the framing, the origin
    // and content type are right, so 400 comes from the framing and not from the 403 checks.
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
        {"overlong header", get("/hello", "X-Long: " + std::string(10000, 'b') + "\r\n"), 431},
        {"too many headers",
         get("/hello",
             []
             {
                 // 200 short headers, from "X-0: x" to "X-199: x", 1890 bytes in all. That is far
                 // less than the single 10000-byte header above, so it is their number that is
                 // refused.
                 std::string many;
                 for (int i = 0; i < 200; ++i)
                     many += "X-" + std::to_string(i) + ": x\r\n";
                 return many;
             }()),
         431},
        {"foreign host", request("GET /hello HTTP/1.1\r\nHost: " + rebound + "\r\n"), 421},
        {"foreign host of a picture",
         request("GET /pictures/IMG_20160102T030405Z.jpg HTTP/1.1\r\nHost: " + rebound + "\r\n"), 421},
        {"foreign host and its own origin",
         post("/api/things", "Content-Type: application/json\r\nOrigin: http://" + rebound + "\r\n", "{}",
              rebound),
         421},
        {"foreign host and this server's origin", post("/api/things", json, "{}", rebound), 421},
        {"foreign host, a delete",
         request("DELETE /api/things/1 HTTP/1.1\r\nHost: " + rebound + "\r\nOrigin: http://" + rebound +
                 "\r\nContent-Type: application/json\r\n"),
         421},
        {"foreign host, a stream", request("GET /stream HTTP/1.1\r\nHost: " + rebound + "\r\n"), 421},
        {"this server's name on another port",
         request("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port() + 1) + "\r\n"), 421},
        {"a port only", request("GET /hello HTTP/1.1\r\nHost: :" + port_ + "\r\n"), 421},
        {"no host", request("GET /hello HTTP/1.1\r\n"), 400},
        {"two hosts", request("GET /hello HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + rebound + "\r\n"),
         400},
        {"HTTP/1.0 without a host", request("GET /hello HTTP/1.0\r\n"), 400},
        {"HTTP/1.0 with a foreign host", request("GET /hello HTTP/1.0\r\nHost: " + rebound + "\r\n"), 421},
        {"HTTP/1.0 with this server's name", request("GET /hello HTTP/1.0\r\nHost: " + host() + "\r\n"), 200},
        {"absolute target of a foreign host",
         request("GET http://" + rebound + "/hello HTTP/1.1\r\nHost: " + host() + "\r\n"), 421},
        {"absolute target of a foreign host, HTTP/1.0",
         request("GET http://" + rebound + "/hello HTTP/1.0\r\nHost: " + host() + "\r\n"), 421},
        {"absolute target of this server",
         request("GET http://" + host() + "/hello HTTP/1.1\r\nHost: " + host() + "\r\n"), 200},
        {"absolute target with a user",
         request("GET http://me@" + host() + "/hello HTTP/1.1\r\nHost: " + host() + "\r\n"), 400},
        {"absolute target of another scheme",
         request("GET ftp://" + host() + "/hello HTTP/1.1\r\nHost: " + host() + "\r\n"), 400},
        {"localhost", request("GET /hello HTTP/1.1\r\nHost: LocalHost:" + port_ + "\r\n"), 200},
        {"IPv6 loopback", request("GET /hello HTTP/1.1\r\nHost: [::1]:" + port_ + "\r\n"), 200},
        {"an origin on another port",
         post("/api/things", "Content-Type: application/json\r\nOrigin: http://127.0.0.1:1\r\n", "{}"), 403},
        {"an origin with a path",
         post("/api/things", "Content-Type: application/json\r\nOrigin: " + origin() + "/x\r\n", "{}"), 403},
        {"null origin", post("/api/things", "Content-Type: application/json\r\nOrigin: null\r\n", "{}"), 403},
        {"two lengths",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
                     "Content-Length: 2\r\nContent-Length: 9\r\n",
                 "{}"),
         400},
        {"the same length twice",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
                     "Content-Length: 2\r\nContent-Length: 2\r\n",
                 "{}"),
         400},
        {"a signed length",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json + "Content-Length: +2\r\n",
                 "{}"),
         400},
        {"a negative length",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json + "Content-Length: -2\r\n",
                 "{}"),
         400},
        {"a length in hex",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json + "Content-Length: 0x2\r\n",
                 "{}"),
         400},
        {"a length of 20 digits",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
                     "Content-Length: 18446744073709551617\r\n",
                 "{}"),
         400},
        {"a length and chunks",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
                     "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
                 "2\r\n{}\r\n0\r\n\r\n"),
         400},
        {"another transfer encoding",
         request("POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
                     "Transfer-Encoding: gzip, chunked\r\n",
                 "2\r\n{}\r\n0\r\n\r\n"),
         400},
        {"oversize body", post("/api/things", json, "{\"a\":\"" + std::string(70000, 'c') + "\"}"), 413},
        {"bad JSON", post("/api/things", json, "{\"start\": 1,"), 400},
        {"JSON that is no object", post("/api/things", json, "[1, 2]"), 400},
        {"wrong method", request("PUT /api/things HTTP/1.1\r\nHost: " + host() + "\r\n"), 405},
        {"a change by GET", get("/api/things"), 405},
        {"cross-site form post",
         post("/api/things", "Content-Type: text/plain\r\nOrigin: " + origin() + "\r\n", "{}"), 403},
        {"foreign origin",
         post("/api/things", "Content-Type: application/json\r\nOrigin: http://evil.example\r\n", "{}"), 403},
        {"no origin", post("/api/things", "Content-Type: application/json\r\n", "{}"), 403},
        {"foreign delete",
         request("DELETE /api/things/1 HTTP/1.1\r\nHost: " + host() +
                 "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"),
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
        // The reply's body is printed on a mismatch, since the error text in it names the ground
        // for the refusal.
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.body;
        // Checked for each entry whatever its status, so a picture name that led to the secret
        // file would fail here even if the status looked right.
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << c.what;
        // Every refusal says why, on one line.
        if (c.status >= 400)
        {
            // rfind with position 0 looks at the start of the text only, which makes it a test for
            // the prefix.
            EXPECT_TRUE(reply.body.rfind("{\"error\":\"", 0) == 0 &&
                        reply.body.find('\n') == std::string::npos)
                << c.what << "\n"
                << reply.body;
        }
    }
    // The table holds complete POST and DELETE requests, and both handlers count. Zero shows that
    // none of them reached its handler, not merely that an error was sent.
    EXPECT_EQ(_changes, 0);
    // HEAD has GET's headers and no body, on every GET route.
    const auto head =
        rawRequest(port(), "HEAD /hello HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // Five is the length of "hello": the header describes the body that a GET would have had.
    EXPECT_EQ(head.headers.get("Content-Length", ""), "5");
    EXPECT_EQ(head.body, "");
    const auto headStream =
        rawRequest(port(), "HEAD /stream HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    // The GET handler of this route writes until it is stopped, so an answer that ends with an
    // empty body shows that HEAD is not served by running on with the stream.
    EXPECT_EQ(headStream.status, 200);
    EXPECT_EQ(headStream.body, "");
    // A change with another of the server's names as its origin.
    EXPECT_EQ(httpRequest(port(), "POST", "/api/things",
                          {{"Origin", "http://localhost:" + port_}, {"Content-Type", "application/json"}},
                          "{}")
                  .status,
              201);
    // The POST just made was accepted and counted. The reset lets the check at the end see exactly
    // one change.
    _changes = 0;
    // The server is still there, and a change from its own page goes through.
    EXPECT_EQ(
        httpRequest(port(), "POST", "/api/things", TestSupport::sameOriginJson(port()), "{\"a\":1}").status,
        201);
    EXPECT_EQ(_changes, 1);
}

TEST_F(ServerTest, ErrorsAreJsonAndMethodsAreListed)
{
    start();
    // The path itself has a route, but only for POST; the DELETE route needs one more segment and
    // so is not listed in Allow.
    const auto reply = httpRequest(port(), "PUT", "/api/things");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.headers.get("Allow", ""), "POST");
    EXPECT_EQ(reply.headers.get("Content-Type", ""), "application/json");
    EXPECT_EQ(reply.body, "{\"error\":\"Method not allowed\"}");
    // The header is also checked on a successful answer, not just on errors.
    EXPECT_EQ(httpRequest(port(), "GET", "/hello").headers.get("X-Content-Type-Options", ""), "nosniff");
}

TEST_F(ServerTest, PasswordIsRequiredAndGuessingIsStopped)
{
    Web::Settings settings;
    // The colon is deliberate: Basic credentials are split at the first colon, so the rest of the
    // password must survive with its own colon in it.
    settings.password = "p4ss:word";
    start(settings);
    // A request with no credentials gets the challenge that makes a browser ask for them.
    const auto challenge = httpRequest(port(), "GET", "/hello");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_NE(challenge.headers.get("WWW-Authenticate", "").find("Basic"), std::string::npos);

    // Gives only the status. The calls come from one address, so their wrong ones add up in the
    // guard.
    const auto login = [&](const std::string& user, const std::string& password)
    {
        return httpRequest(port(), "GET", "/hello",
                           {{"Authorization", TestSupport::basicAuth(user, password)}})
            .status;
    };
    EXPECT_EQ(login("lumivex", "p4ss:word"), 200);
    // One password is a character short and the next a character long, so a comparison that
    // stopped at the shorter length would let one through. The wrong logins here must stay below
    // the limit per address, or the later ones would get 429 instead of 401.
    EXPECT_EQ(login("lumivex", "p4ss:wor"), 401);
    EXPECT_EQ(login("lumivex", "p4ss:word2"), 401);
    // The right password under another user name is refused like a wrong one.
    EXPECT_EQ(login("other", "p4ss:word"), 401);
    // The text after Basic is not valid base64; it has to end as a refused login and not as a
    // server error.
    EXPECT_EQ(httpRequest(port(), "GET", "/hello", {{"Authorization", "Basic !!!"}}).status, 401);
    EXPECT_EQ(_changes, 0);
}

namespace
{
// A login as a client at from sends it, with an Authorization header and a
// cookie ("" for none).
TestSupport::HttpReply loginFrom(std::uint16_t port, const std::string& from,
                                 const std::string& authorization, const std::string& cookie = "")
{
    return rawRequest(port,
                      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nAuthorization: " + authorization + "\r\n" +
                          (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n",
                      from);
}

// Shared by the tests below. It has to be long enough for tokenDigest(), which gives an empty
// string for a token that is too short.
const std::string apiToken = "0123456789abcdef0123456789abcdef-script";
} // namespace

// One address that guesses shuts out only itself: another, with the right
// password, is served all the while.
TEST_F(ServerTest, OneGuesserShutsOutOnlyItself)
{
    Web::Settings settings;
    settings.password = "right";
    start(settings);
    // Counts the answers by status; a status that is seen for the first time starts from zero.
    std::map<int, int> guesses;
    // Must run more often than maxWrongPerAddress, so that both 401 and 429 occur.
    for (int i = 0; i < 40; ++i)
    {
        ++guesses[loginFrom(port(), "127.0.0.1",
                            TestSupport::basicAuth("lumivex", "guess" + std::to_string(i)))
                      .status];
        // True at guesses 9, 19, 29 and 39, so the owner's login is tried both early on and after
        // the other address has used up its tries.
        if (i % 10 == 9)
        {
            EXPECT_EQ(loginFrom(port(), "127.0.0.2", TestSupport::basicAuth("lumivex", "right")).status, 200)
                << "the owner, at guess " << i;
        }
    }
    // The first wrong passwords are checked and answered 401 up to the limit; each one after that
    // is turned away with 429 unchecked.
    EXPECT_EQ(guesses[401], Web::Guard::maxWrongPerAddress);
    EXPECT_EQ(guesses[429], 40 - Web::Guard::maxWrongPerAddress);
    // The guesser's own right password is not checked.
    EXPECT_EQ(loginFrom(port(), "127.0.0.1", TestSupport::basicAuth("lumivex", "right")).status, 429);
}

// Guesses from many addresses are checked at most maxWrongPerWindow a minute
// in all; then a client with the login's cookie or a token still gets in,
// and a wrong token is refused without counting as a guess.
TEST_F(ServerTest, ManyGuessersAreLimitedInAllButCookiesAndTokensGetIn)
{
    Web::Settings settings;
    settings.password = "right";
    // The settings take the token's digest, not the token itself; the client sends the token.
    settings.tokens = {Web::Guard::tokenDigest(apiToken)};
    start(settings);
    const std::string right = TestSupport::basicAuth("lumivex", "right");
    const auto owner = loginFrom(port(), "127.0.0.1", right);
    // The cookie checks below need this login, so the test ends here if it fails.
    ASSERT_EQ(owner.status, 200);
    const std::string setCookie = owner.headers.get("Set-Cookie", "");
    ASSERT_EQ(setCookie.rfind("lumivex-login=", 0), 0u) << setCookie;
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
    // Cuts the attributes off: of "name=value; HttpOnly" only "name=value" remains, which is what
    // a client sends back.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));

    // Wrong tokens, many of them from one address, lock nobody out.
    for (int i = 0; i < 2 * Web::Guard::maxWrongPerAddress; ++i)
        EXPECT_EQ(loginFrom(port(), "127.0.0.3", "Bearer " + apiToken + "x").status, 401);
    // The loop before sent twice as many wrong tokens as an address has wrong passwords. If tokens
    // were counted alike, this login would get 429.
    EXPECT_EQ(loginFrom(port(), "127.0.0.3", right).status, 200);

    std::map<int, int> guesses;
    for (int i = 0; i < Web::Guard::maxWrongPerWindow + 10; ++i)
        ++guesses[loginFrom(port(), "127.0.0." + std::to_string(10 + i / 2),
                            TestSupport::basicAuth("lumivex", "guess" + std::to_string(i)))
                      .status];
    // Exactly the full window: had the wrong tokens above been counted, fewer guesses would have
    // been answered 401.
    EXPECT_EQ(guesses[401], Web::Guard::maxWrongPerWindow);
    EXPECT_EQ(guesses[429], 10);
    // Without a cookie, the right password is as unchecked as a guess.
    EXPECT_EQ(loginFrom(port(), "127.0.0.2", right).status, 429);
    // The same address and password as the line before, with the cookie as the only difference.
    EXPECT_EQ(loginFrom(port(), "127.0.0.2", right, cookie).status, 200);
    EXPECT_EQ(loginFrom(port(), "127.0.0.2", "Bearer " + apiToken).status, 200);
    // The scheme is accepted in lower case, and the extra blanks around the token do not matter.
    EXPECT_EQ(loginFrom(port(), "127.0.0.2", "bearer  " + apiToken + " ").status, 200);
    // A wrong token gets 401 even now, not 429: tokens are checked while passwords are held back.
    EXPECT_EQ(loginFrom(port(), "127.0.0.2", "Bearer " + apiToken.substr(1)).status, 401);
    // A forged cookie is no cookie.
    EXPECT_EQ(loginFrom(port(), "127.0.0.2", right, "lumivex-login=1.2.3").status, 429);
}

// Calls the guard directly and hands it the time, so that the window and the cookie's lifetime can
// pass without waiting.
TEST(Guard, CookiesAreSignedAndEndAfterWrongPasswords)
{
    // The key is given here, so a second guard can be made with the same one; its length must be
    // keySize.
    const std::string key(Web::Guard::keySize, 'k');
    Web::Guard guard("me", "pw", key);
    const std::string right = TestSupport::basicAuth("me", "pw");
    const std::string wrong = TestSupport::basicAuth("me", "x");
    using V = Web::Guard::Verdict;
    // One fixed moment for all the calls that belong together, so that none falls into another
    // window by chance.
    const Poco::Timestamp start;
    std::string cookie;
    // A successful login writes a new cookie through the pointer; passing nullptr asks for none.
    EXPECT_EQ(guard.check(right, "", "10.0.0.1", &cookie, start), V::Allowed);
    ASSERT_FALSE(cookie.empty());
    for (int i = 0; i < Web::Guard::maxWrongPerAddress; ++i)
        EXPECT_EQ(guard.check(wrong, "", "10.0.0.1", nullptr, start), V::Wrong);
    // Once the address has used up its tries, even the right password is not looked at, and the
    // verdict does not tell whether it was right.
    EXPECT_EQ(guard.check(right, "", "10.0.0.1", nullptr, start), V::Throttled);
    // The cookie is what gets the password checked; both go with the request, as a browser sends
    // them.
    EXPECT_EQ(guard.check(right, cookie, "10.0.0.1", nullptr, start), V::Allowed);
    // No credentials is a verdict of its own, also for an address that is shut out, and not one
    // more guess.
    EXPECT_EQ(guard.check("", "", "10.0.0.1", nullptr, start), V::Missing);

    // Another guard with the same key (the program after a restart) takes
    // the cookie; one with another key, or after its lifetime, does not.
    Web::Guard restarted("me", "pw", key);
    Web::Guard other("me", "pw", std::string(Web::Guard::keySize, 'o'));
    // Shuts the address out at both guards. From here on a right password passes only if the guard
    // accepts the cookie, which makes the two verdicts below a test of the signature.
    for (Web::Guard* g : {&restarted, &other})
        for (int i = 0; i < Web::Guard::maxWrongPerAddress; ++i)
            g->check(wrong, "", "10.0.0.1", nullptr, start);
    EXPECT_EQ(restarted.check(right, cookie, "10.0.0.1", nullptr, start), V::Allowed);
    EXPECT_EQ(other.check(right, cookie, "10.0.0.1", nullptr, start), V::Throttled);
    // Exactly the end of the lifetime, at which the cookie is already refused.
    const Poco::Timestamp expired = start + Web::Guard::cookieLifetime;
    // Wrong passwords again, at the later moment, so the address is shut out then whatever has
    // become of those counted at start.
    for (int i = 0; i < Web::Guard::maxWrongPerAddress; ++i)
        restarted.check(wrong, "", "10.0.0.1", nullptr, expired);
    EXPECT_EQ(restarted.check(right, cookie, "10.0.0.1", nullptr, expired), V::Throttled);

    // The window passes: checked again.
    const Poco::Timestamp later = start + Web::Guard::window;
    // Exactly one window after the wrong passwords the address is free again.
    EXPECT_EQ(guard.check(right, "", "10.0.0.1", nullptr, later), V::Allowed);
    // Wrong passwords with a cookie end it: a login with it is then one
    // without, and gets a new one.
    for (int i = 0; i < Web::Guard::maxWrongPerCookie; ++i)
        EXPECT_EQ(guard.check(wrong, cookie, "10.0.0.2", nullptr, later), V::Wrong);
    std::string renewed;
    // The password passes without the cookie's help, since this address is not shut out. The new
    // cookie is the sign that the old one no longer counted.
    EXPECT_EQ(guard.check(right, cookie, "10.0.0.2", &renewed, later), V::Allowed);
    EXPECT_FALSE(renewed.empty());
    EXPECT_NE(renewed, cookie);
}

TEST(Guard, AddressesAreCountedPerIpv4AddressAndIpv6Slash64)
{
    using Web::Guard;
    // An IPv4 address is its own key, and the IPv6 form that a dual-stack socket reports for it
    // gives the same key, so a client has one count by either way in.
    EXPECT_EQ(Guard::addressKey("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(Guard::addressKey("::ffff:192.0.2.7"), "192.0.2.7");
    // Both share the first four groups, 2001:db8:1:2, which are the first 64 bits; the next line
    // differs in the fourth group and must give another key.
    EXPECT_EQ(Guard::addressKey("2001:db8:1:2:aaaa::1"), Guard::addressKey("2001:db8:1:2:ffff:1:2:3"));
    EXPECT_NE(Guard::addressKey("2001:db8:1:2::1"), Guard::addressKey("2001:db8:1:3::1"));

    Web::Guard guard("me", "pw");
    const std::string wrong = TestSupport::basicAuth("me", "x");
    // Each try comes from a new address, ::1, ::2 and so on, yet all of them fill the one count of
    // their /64.
    for (int i = 0; i < Guard::maxWrongPerAddress; ++i)
        EXPECT_EQ(guard.check(wrong, "", "2001:db8:1:2::" + std::to_string(i + 1)), Guard::Verdict::Wrong);
    EXPECT_EQ(guard.check(wrong, "", "2001:db8:1:2::99"), Guard::Verdict::Throttled);
    // The neighbouring /64 still gets its password checked, which shows that the count is no wider
    // than 64 bits.
    EXPECT_EQ(guard.check(wrong, "", "2001:db8:1:3::1"), Guard::Verdict::Wrong);
}

TEST(Guard, TokensAreLongOrGivenAsDigests)
{
    using Web::Guard;
    // An empty string is how tokenDigest() refuses: here for a token one character too short.
    EXPECT_EQ(Guard::tokenDigest(std::string(Guard::minTokenLength - 1, 'a')), "");
    // Long enough this time, but the last character is a control character, which is refused as
    // well.
    EXPECT_EQ(Guard::tokenDigest(std::string(Guard::minTokenLength - 1, 'a') + "\x01"), "");
    // The right 64 characters after the prefix, but g is no hex digit.
    EXPECT_EQ(Guard::tokenDigest("sha256:" + std::string(63, 'a') + "g"), "");
    const std::string digest = Guard::tokenDigest(apiToken);
    // The digest is raw bytes, 32 of them for SHA-256, not hex text; the loop below writes the
    // hex.
    ASSERT_EQ(digest.size(), 32u);
    // echo -n <token> | sha256sum
    std::string hex;
    // The high half of the byte comes first, so 0xa7 becomes "a7". The unsigned type matters: a
    // negative char would index before the table.
    for (const unsigned char c : digest)
        hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 0xf];
    // A token given as "sha256:" with its hex digest yields the same bytes as the token itself;
    // the next line shows that upper case makes no difference.
    EXPECT_EQ(Guard::tokenDigest("sha256:" + hex), digest);
    EXPECT_EQ(Guard::tokenDigest("SHA256:" + Poco::toUpper(hex)), digest);

    Web::Guard guard("me", "pw", "", {Guard::tokenDigest("sha256:" + hex)});
    EXPECT_EQ(guard.check("Bearer " + apiToken, "", "10.0.0.1"), Guard::Verdict::Allowed);
    // The digest does not work as a token. Whoever reads it in the settings still lacks what a
    // client must send.
    EXPECT_EQ(guard.check("Bearer sha256:" + hex, "", "10.0.0.1"), Guard::Verdict::UnknownToken);
}

TEST(Guard, TheKeyFileIsMadeForItsOwnerAloneAndRefusedOtherwise)
{
    TempDir dir;
    const std::string path = dir / "web.key";
    // The file does not exist yet, so this call makes it, with a new key in it.
    const std::string key = Web::Guard::keyFromFile(path);
    EXPECT_EQ(key.size(), Web::Guard::keySize);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The second call reads the stored key instead of making another, which is what lets cookies
    // outlast a restart.
    EXPECT_EQ(Web::Guard::keyFromFile(path), key);

    ::chmod(path.c_str(), 0640);
    // The key in the file is still good; the group's read permission alone is the ground for the
    // exception.
    EXPECT_THROW(Web::Guard::keyFromFile(path), Poco::FileException);
    // Its mode is then set to 0600, so only the contents can be at fault: the file is refused and
    // not filled up or replaced.
    std::ofstream(dir / "short.key") << "abcd\n";
    ::chmod((dir / "short.key").c_str(), 0600);
    EXPECT_THROW(Web::Guard::keyFromFile(dir / "short.key"), Poco::FileException);
    // The directory does not exist, so the file can be neither read nor made; that is an error and
    // not a key held in memory alone.
    EXPECT_THROW(Web::Guard::keyFromFile(dir / "missing/web.key"), Poco::FileException);
}

TEST(Guard, ConstantTimeEquals)
{
    EXPECT_TRUE(Web::Guard::constantTimeEquals("abc", "abc"));
    // Different lengths count as unequal, whichever argument is longer. A comparison over the
    // common part alone would take "abc" and "abcd" for the same.
    EXPECT_FALSE(Web::Guard::constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(Web::Guard::constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(Web::Guard::constantTimeEquals("abc", ""));
}

namespace
{
// Sends requests on one connection as a client that keeps it alive would,
// and returns the status line of every answer.
std::vector<std::string> answersOnOneConnection(std::uint16_t port, const std::string& requests)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // Longer than any answer should take. A time-out is not caught below, so a server that leaves
    // the connection open fails the test instead of hanging it.
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    socket.sendBytes(requests.data(), static_cast<int>(requests.size()));
    // Closes only the sending half: the server sees the end of the requests while its answers can
    // still come in, and the loop below reads until the server closes too.
    socket.shutdownSend();
    std::string text;
    char buffer[4096];
    // A server that closes with requests still unread may cause a reset. That is an expected end
    // here, and the answers received before it are kept.
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
    }
    std::vector<std::string> lines;
    // Takes the text from each "HTTP/1.1 " up to the next CRLF, such as "HTTP/1.1 200 OK". Bodies
    // are searched too, so a route used with this must not answer with that text.
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
        lines.push_back(text.substr(at, text.find("\r\n", at) - at));
    return lines;
}
} // namespace

// Header forms that Poco's parser reads laxly, and that a proxy in front may
// read otherwise, are refused before anything runs; a request after them on
// the same connection is never read.
TEST_F(ServerTest, LaxHeaderFormsAreRefused)
{
    start();
    const std::string json = "Content-Type: application/json\r\nOrigin: " + origin() + "\r\n";
    // Has no Connection: close, so it may follow another request on the connection. An extra 200
    // in the answers shows that the server read on.
    const std::string next = "GET /hello HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    // A complete and permitted change. Placed behind or inside a malformed request, it raises
    // _changes if the server ever takes it for a request.
    const std::string change = "DELETE /api/things/1 HTTP/1.1\r\nHost: " + host() + "\r\n" + json + "\r\n";
    // The body is given with its chunk sizes and CRLFs, so that an entry can get them wrong.
    const auto chunked = [&](const std::string& body)
    {
        return "POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
               "Transfer-Encoding: chunked\r\n\r\n" + body;
    };
    // The header comes without its last CRLF, which is added here with the blank line. A CRLF
    // within the text therefore makes a second, folded line.
    const auto withHeader = [&](const std::string& header)
    { return "GET /hello HTTP/1.1\r\nHost: " + host() + "\r\n" + header + "\r\n\r\n"; };

    using Lines = std::vector<std::string>;
    // One line only: the comparison fails if a second answer follows, so it checks both the
    // refusal and that the connection ended.
    const Lines refused{"HTTP/1.1 400 Bad Request"};
    struct Case
    {
        std::string what;
        std::string requests;
        Lines answers;
    };
    // In the chunked trailer entry the DELETE stands right after the last chunk's "0", where
    // trailer fields belong; a reader that ended the body at the zero would run it. The NUL entry
    // passes its length, 8, because a plain literal would stop at the NUL. The endless header has
    // no final CRLF at all, so it must be refused before it is complete.
    const Case cases[] = {
        {"a space before the colon",
         "POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\n" + json +
             "Transfer-Encoding : chunked\r\nContent-Length: 2\r\n\r\n{}" + change,
         refused},
        {"a tab before the colon", withHeader("Connection\t: close") + next, refused},
        {"a folded line", withHeader("X-A: a\r\n b") + next, refused},
        {"a folded line by a tab", withHeader("X-A: a\r\n\tTransfer-Encoding: chunked") + next, refused},
        {"a line without a colon", withHeader("Transfer-Encoding chunked") + next, refused},
        {"a line with no name", withHeader(": x") + next, refused},
        {"a bare CR in a value", withHeader("X-A: a\rHost: evil") + next, refused},
        {"a NUL in a value", withHeader(std::string("X-A: a\0b", 8)) + next, refused},
        {"a blank before the request line", " " + next + next, refused},
        {"a chunked trailer", chunked("2\r\n{}\r\n0\r\n" + change) + next, refused},
        {"a trailer field", chunked("2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n") + next, refused},
        {"a chunk without its CRLF", chunked("2\r\n{}0\r\n\r\n") + next, refused},
        {"a chunk size that is no number", chunked("zz\r\n{}\r\n0\r\n\r\n") + next, refused},
        {"an endless header",
         "GET /hello HTTP/1.1\r\nX-A: " + std::string(65600, 'a'),
         {"HTTP/1.1 431 Request Header Fields Too Large"}},
        // For comparison: sound forms, each followed by a request that is served.
        {"a chunked body",
         chunked("2\r\n{}\r\n0\r\n\r\n") + next,
         {"HTTP/1.1 201 Created", "HTTP/1.1 200 OK"}},
        {"a chunk extension",
         chunked("2;name=value\r\n{}\r\n0\r\n\r\n") + next,
         {"HTTP/1.1 201 Created", "HTTP/1.1 200 OK"}},
        {"empty lines before a request",
         "\r\n\r\n" + next + "\r\n" + next,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
        {"a tab in a value", withHeader("X-A: a\tb") + next, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
        {"a bad request after a good one",
         next + withHeader("X-A: a\r\n b"),
         {"HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answersOnOneConnection(port(), c.requests), c.answers) << c.what;
    // A greater count would mean that a hidden DELETE, or a POST that was answered with an error,
    // had run all the same.
    EXPECT_EQ(_changes, 2) << "only the two sound chunked bodies";
}

// A body that a refused request leaves unread is never taken for a request
// of its own: one hidden in a cross-site form's body would otherwise pass as
// a change from the server's own page.
TEST_F(ServerTest, ABodyLeftUnreadIsNotTheNextRequest)
{
    start();
    // A complete change with the server's own origin, to be carried as the body of a form. On its
    // own it would be accepted, so only the right framing keeps it from running.
    const std::string smuggled = "DELETE /api/things/1 HTTP/1.1\r\nHost: " + host() +
                                 "\r\nOrigin: " + origin() + "\r\nContent-Type: application/json\r\n\r\n";
    const std::string keptAlive = "GET /hello HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    // Refused for its origin and content type, which are known before the body is read. The
    // transfer line must end in CRLF, as the blank line follows at once.
    const auto form = [&](const std::string& body, const std::string& transfer)
    {
        return "POST /api/things HTTP/1.1\r\nHost: " + host() +
               "\r\nOrigin: http://evil.example\r\n"
               "Content-Type: text/plain\r\n" +
               transfer + "\r\n" + body;
    };
    const std::string chunked = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    char hex[16];
    // Chunk sizes are hexadecimal. The line below cuts the decimal digits off the front and puts
    // these in their place: a size of 150 would turn from "150" to "96".
    std::snprintf(hex, sizeof hex, "%zx", smuggled.size());
    const std::string chunkedHex = hex + chunked.substr(std::to_string(smuggled.size()).size());

    using Lines = std::vector<std::string>;
    // The second answer, 200, shows that the server skipped just the body and found the next
    // request right behind it.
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

namespace
{
// What a look at a connection can find without waiting for it.
enum class Heard
{
    Nothing,
    Answer, // a refusal
    Close   // closed without a word: its time was up
};

// Looks without blocking and takes up to 512 bytes of what is there, so an answer is reported once
// and then gone, while a closed connection is reported as closed each time.
Heard heard(Poco::Net::StreamSocket& socket)
{
    try
    {
        if (!socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
            return Heard::Nothing;
        char buffer[512];
        // The socket is readable, so zero bytes means that the other side has closed it and not
        // that nothing has come yet.
        return socket.receiveBytes(buffer, sizeof buffer) > 0 ? Heard::Answer : Heard::Close;
    }
    catch (const Poco::Exception&)
    {
        // A reset is also an end without an answer.
        return Heard::Close;
    }
}
} // namespace

namespace
{
// Each connection's state: open and silent, or closed by the server.
int closedAmong(std::vector<Poco::Net::StreamSocket>& sockets)
{
    int closed = 0;
    // Counts only connections closed without a word. One that was sent an answer does not count,
    // and heard() has then taken that answer out of the socket.
    for (Poco::Net::StreamSocket& socket : sockets)
        closed += heard(socket) == Heard::Close;
    return closed;
}
} // namespace

// Connections that wait for a request (silent, a header half sent, a body
// half sent) hold no worker: with one worker, another client is served all
// the while. Beyond the connections' bound, the oldest waiting connections
// of the address that holds the most make room, and another address keeps
// its own.
TEST_F(ServerTest, WaitingConnectionsHoldNoWorker)
{
    Web::Settings settings;
    // A single worker: if even one of the waiting connections held it, the requests below would
    // not be answered.
    settings.maxClients = 1;
    settings.maxConnections = 64;
    // Longer than the test waits, so a connection that is closed was closed to make room and not
    // for being late.
    settings.requestTimeout = 60;
    start(settings);
    // The sums further down rest on a bound of 64.
    ASSERT_EQ(_server->maxConnections(), 64);

    std::vector<Poco::Net::StreamSocket> crowd;
    const std::string halfHeader = "GET /hello HTTP/1.1\r\nHost: " + host() + "\r\nX-Half: ";
    // Announces 100 bytes of body and sends the first five, so the header is complete but the
    // request never is.
    const std::string halfBody = "POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
    // By i % 3, 17 connections stay silent, 17 send half a header and 16 a whole header with part
    // of a body.
    for (int i = 0; i < 50; ++i)
    {
        crowd.push_back(TestSupport::connectFrom("127.0.0.2", port()));
        const std::string& sent = i % 3 == 1 ? halfHeader : halfBody;
        if (i % 3 != 0)
            crowd.back().sendBytes(sent.data(), static_cast<int>(sent.size()));
    }
    // Five quiet connections from another address, few enough that they should not be the ones to
    // make room.
    std::vector<Poco::Net::StreamSocket> neighbours;
    for (int i = 0; i < 5; ++i)
        neighbours.push_back(TestSupport::connectFrom("127.0.0.3", port()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(rawRequest(port(), get("/hello"), "127.0.0.1").status, 200);

    // Past the bound: the crowd's oldest go, the neighbours stay.
    // 55 open and 30 more: at least 21 make room.
    for (int i = 0; i < 30; ++i)
        crowd.push_back(TestSupport::connectFrom("127.0.0.2", port()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(rawRequest(port(), get("/hello"), "127.0.0.1").status, 200);
    // The server closes them in its own time, so the count is polled. Looking again does no harm,
    // because a closed connection goes on being reported as closed.
    EXPECT_TRUE(TestSupport::waitFor([&] { return closedAmong(crowd) >= 21; }, std::chrono::seconds(30)));
    // A copied socket refers to the same connection, so these are the last ten of the crowd
    // itself. All of them were opened after the bound could be reached.
    std::vector<Poco::Net::StreamSocket> newest(crowd.end() - 10, crowd.end());
    EXPECT_EQ(closedAmong(newest), 0) << "the newest of the crowd are kept";
    EXPECT_EQ(closedAmong(neighbours), 0);
    EXPECT_EQ(_changes, 0);
}

// With every connection's request taken by a worker (a live view and work
// that takes its time), a new connection is answered 503 at once; when the
// work is done, it is served again.
TEST_F(ServerTest, ConnectionsBeyondTheLimitAreTurnedAway)
{
    Web::Settings settings;
    settings.maxClients = 1;
    // Two connections in all, one for the stream and one for the work, so a third finds no place.
    settings.maxConnections = 2;
    start(settings);
    Poco::Net::StreamSocket stream = TestSupport::connectFrom("127.0.0.2", port());
    const std::string streamRequest = "GET /stream HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    stream.sendBytes(streamRequest.data(), static_cast<int>(streamRequest.size()));
    stream.setReceiveTimeout(Poco::Timespan(30, 0));
    char start[12];
    // The first bytes of the answer prove that the stream's handler is running and no longer
    // merely waiting in line.
    ASSERT_EQ(stream.receiveBytes(start, sizeof start), static_cast<int>(sizeof start));
    Poco::Net::StreamSocket waiting = TestSupport::connectFrom("127.0.0.3", port());
    const std::string waitRequest = get("/wait");
    waiting.sendBytes(waitRequest.data(), static_cast<int>(waitRequest.size()));
    // Both places must be taken by running requests before the next one is sent; a connection that
    // still waited could be closed to make room for it.
    ASSERT_TRUE(TestSupport::waitFor([&] { return _waiting.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(rawRequest(port(), get("/hello")).status, 503);
    // Lets the work finish; closing the stream then makes its next writes fail, so that both
    // places come free.
    _released = true;
    stream.close();
    // Repeated, since the server needs a moment to notice, and a 503 until then is no failure.
    EXPECT_TRUE(TestSupport::waitFor([&] { return rawRequest(port(), get("/hello")).status == 200; },
                                     std::chrono::seconds(30)));
}

namespace
{
// Clients that keep the server busy from several addresses. Of the
// connections that send, a third send a few requests at a time without a
// login and read the answers, a third guess passwords, and a third send
// many requests and never read, so that the answers fill the buffers and
// the workers that write them wait. More connections only wait. A closed
// connection is opened again.
class Crowd
{
public:
    // Opens the idle connections at once, on the caller's thread, and leaves the busy ones to a
    // thread of its own. Connections are dealt out over the addresses in turn: 600 idle ones over
    // 6 addresses make 100 each.
    Crowd(std::uint16_t port, const std::string& host, int addresses, int busy, int idle)
    {
        for (int i = 0; i < idle; ++i)
            _idle.push_back(TestSupport::connectFrom(address(i % addresses), port));
        const std::string request = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        const std::string guess = "GET /hello HTTP/1.1\r\nHost: " + host +
                                  "\r\nAuthorization: " + TestSupport::basicAuth("lumivex", "guess") + "\r\n\r\n";
        // Twenty requests in one write, for the connections that never read what they are sent.
        std::string stuffing;
        for (int i = 0; i < 20; ++i)
            stuffing += request;
        // Captures by value, because the thread keeps a copy and uses it after the constructor has
        // returned.
        const auto open = [=](int i)
        {
            Poco::Net::StreamSocket socket = TestSupport::connectFrom(address(i % addresses), port);
            // 50 ms at most for a write: one thread serves all the connections, so a full one must
            // not hold up the rest.
            socket.setSendTimeout(Poco::Timespan(0, 50000));
            // A small buffer on the connections that never read fills after a few answers, and the
            // server's writes begin to wait sooner.
            if (i % 3 == 2)
                socket.setReceiveBufferSize(2048);
            return socket;
        };
        // Started last, when all it uses is ready. The texts are copied into it; _stop and
        // _received are reached through this, so the object must outlive the thread.
        _thread = std::thread(
            [=]
            {
                std::vector<Poco::Net::StreamSocket> sockets;
                for (int i = 0; i < busy; ++i)
                    sockets.push_back(open(i));
                char buffer[65536];
                // Both loops look at _stop, so the destructor waits for one connection's turn and
                // not for a whole round.
                while (!_stop)
                    for (int i = 0; i < busy && !_stop; ++i)
                    {
                        Poco::Net::StreamSocket& socket = sockets[static_cast<std::size_t>(i)];
                        // The time-out has to be caught ahead of its base class: a full connection
                        // is kept as it is, while any other error leads to a new one.
                        try
                        {
                            const std::string& burst = i % 3 == 0 ? request : i % 3 == 1 ? guess : stuffing;
                            socket.sendBytes(burst.data(), static_cast<int>(burst.size()));
                            // Reads only what is already there, and nothing at all on the
                            // connections meant to fill up.
                            while (i % 3 != 2 && socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
                            {
                                const int n = socket.receiveBytes(buffer, sizeof buffer);
                                // The server has closed the connection; the exception leads to the
                                // handler below that opens it again.
                                if (n <= 0)
                                    throw Poco::IOException("closed");
                                // Only answers that were read count, so the total says nothing of
                                // the connections that never read.
                                _received += n;
                            }
                        }
                        catch (const Poco::TimeoutException&)
                        {
                            // Full: the server does not read it now.
                        }
                        catch (const Poco::Exception&)
                        {
                            // If no new connection can be had, the old socket stays in its place,
                            // fails again in the next round and is tried again then.
                            try
                            {
                                socket = open(i);
                            }
                            catch (const Poco::Exception&)
                            {
                            }
                        }
                    }
            });
    }

    // Bytes of answers the crowd was sent.
    long received() const { return _received; }

    ~Crowd()
    {
        // Has to come before join(), which would otherwise wait for a loop that does not end.
        _stop = true;
        _thread.join();
    }

private:
    static std::string address(int i) { return "127.0.0." + std::to_string(10 + i); }

    // Never read or written; the sockets are kept because dropping them would close the
    // connections.
    std::vector<Poco::Net::StreamSocket> _idle;
    std::atomic<bool> _stop{false};
    std::atomic<long> _received{0};
    std::thread _thread;
};
} // namespace

// Hundreds of connections from a few addresses, busy with requests that
// are refused, or waiting, leave the owner served every time: with the
// right password, a cookie or a token.
TEST_F(ServerTest, TheOwnerIsServedAmongHundredsOfHostileConnections)
{
    Web::Settings settings;
    settings.password = "right";
    settings.maxClients = 4;
    // Others' requests that wait longer for a worker are refused 503.
    settings.requestTimeout = 2;
    settings.tokens = {Web::Guard::tokenDigest(apiToken)};
    start(settings);
    const std::string password = TestSupport::basicAuth("lumivex", "right");
    // Logs in before the crowd begins, so the cookie is at hand when the server is busy.
    const auto login = loginFrom(port(), "127.0.0.1", password);
    ASSERT_EQ(login.status, 200);
    const std::string cookie = login.headers.get("Set-Cookie", "").substr(0, login.headers.get("Set-Cookie", "").find(';'));

    Crowd crowd(port(), host(), 6, 300, 600);
    // A million bytes of answers show that the crowd is really being dealt with; without the wait
    // the logins could be over before it had begun.
    ASSERT_TRUE(TestSupport::waitFor([&] { return crowd.received() > 1000000; }, std::chrono::seconds(60)))
        << "the crowd keeps the server busy";
    int served = 0;
    // Ten rounds with three ways to log in, each from an address of its own, make the 30 expected
    // below; a single failure is enough to fail.
    for (int i = 0; i < 10; ++i)
    {
        served += loginFrom(port(), "127.0.0.1", password).status == 200;
        served += loginFrom(port(), "127.0.0.2", password, cookie).status == 200;
        served += loginFrom(port(), "127.0.0.3", "Bearer " + apiToken).status == 200;
    }
    EXPECT_EQ(served, 30);
}

// Clients that send a request a byte at a time, and one address that opens
// many connections, hold up neither the page nor the API: each gets its
// deadline, an address only so many connections, and streams their own
// places.
TEST_F(ServerTest, SlowClientsAndFullStreamsLeaveRoomForThePage)
{
    Web::Settings settings;
    settings.maxClients = 12;
    settings.requestTimeout = 3;
    start(settings);

    // Every stream place taken, from addresses of their own.
    std::vector<Poco::Net::StreamSocket> streamSockets;
    for (int i = 0; i < settings.maxClients; ++i)
    {
        Poco::Net::StreamSocket socket =
            TestSupport::connectFrom("127.0.0." + std::to_string(100 + i), port());
        const std::string request = "GET /stream HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        // Its answer has begun: the place is taken.
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        char start[12];
        ASSERT_EQ(socket.receiveBytes(start, sizeof start), static_cast<int>(sizeof start));
        ASSERT_EQ(std::string(start, sizeof start), "HTTP/1.1 200");
        // The copy shares the connection and keeps it open after the local socket is gone, so the
        // place stays taken to the end.
        streamSockets.push_back(socket);
    }
    // From an address with no other connection, so the 503 can only be for want of a stream place.
    ASSERT_EQ(rawRequest(port(), get("/stream"), "127.0.0.200").status, 503)
        << "a stream beyond the streams' places is refused";

    // A hundred slow clients from one address, a byte every 2 s for 15 s
    // (five of their deadlines), opening a new connection whenever one is
    // closed.
    const std::string slow = "127.0.0.2";
    const std::string partial = "GET /hello HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
    std::vector<Poco::Net::StreamSocket> slowSockets;
    // When each connection was opened; the byte it sends next is worked out from this.
    std::vector<std::chrono::steady_clock::time_point> opened;
    for (int i = 0; i < 100; ++i)
    {
        slowSockets.push_back(TestSupport::connectFrom(slow, port()));
        opened.push_back(std::chrono::steady_clock::now());
    }
    int ordinary = 0, answered = 0;
    // A fixed end for the whole run, so slow answers make for fewer rounds and not for a longer
    // test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick)
    {
        // A round lasts about a second, so the slow clients send in every other one, some two
        // seconds apart.
        if (tick % 2 == 0)
        {
            for (std::size_t i = 0; i < slowSockets.size(); ++i)
            {
                Poco::Net::StreamSocket& socket = slowSockets[i];
                // Both a refusal and a plain close end this connection; its successor begins the
                // request from the first byte.
                if (heard(socket) != Heard::Nothing)
                {
                    socket = TestSupport::connectFrom(slow, port());
                    opened[i] = std::chrono::steady_clock::now();
                }
                try
                {
                    // One byte for every two full seconds since the connection was opened: after 5
                    // s, 5 / 2 gives 2, the third byte of the request. A new connection thus
                    // starts at 0 by itself.
                    const std::size_t sent =
                        static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::steady_clock::now() - opened[i])
                                                     .count() /
                                                 2);
                    // Past the end of the text it goes on with letters for the last header's
                    // value, so the header is never finished.
                    const char byte = sent < partial.size() ? partial[sent] : 'x';
                    socket.sendBytes(&byte, 1);
                }
                catch (const Poco::Exception&)
                {
                }
            }
        }
        ++ordinary;
        // One ordinary request in each round, compared at the end with the number of rounds, so a
        // single one that is not served fails the test.
        answered += rawRequest(port(), get("/hello")).status == 200;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(answered, ordinary) << "ordinary requests while slow clients and streams hold on";
}

// A byte now and then keeps no request alive: its header, and its body, each
// have the request time-out from their start.
TEST_F(ServerTest, ARequestSentSlowlyIsCutAtItsDeadline)
{
    Web::Settings settings;
    settings.requestTimeout = 2;
    start(settings);
    // The 200 letters are there to last: at two bytes a second they would take 100 s, so the
    // request can't end before the 2 s time-out does.
    const std::string header =
        "GET /hello HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: " + std::string(200, 'a');
    const std::string body = "POST /api/things HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"a\":\"" +
                             std::string(200, 'a');
    // Two passes: the first is slow within the header, the second within the body, whose time is
    // counted apart.
    for (const std::string& request : {header, body})
    {
        Poco::Net::StreamSocket socket = TestSupport::connectFrom("127.0.0.3", port());
        // The header of the second at once, then a byte every half second,
        // well within the time-out of each read.
        std::size_t sent = request == body ? request.find("\r\n\r\n") + 4 : 0;
        socket.sendBytes(request.data(), static_cast<int>(sent));
        Heard what = Heard::Nothing;
        // Stops as soon as the server answers or closes. With a time-out of 2 s and a byte each
        // half second, that is after about four bytes.
        for (; sent < request.size() && (what = heard(socket)) == Heard::Nothing; ++sent)
        {
            socket.sendBytes(request.data() + sent, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // The connection must be closed without an answer; the line below makes sure that this
        // came before the whole text had been sent.
        EXPECT_EQ(what, Heard::Close) << request.substr(0, 4);
        EXPECT_LT(sent, request.size()) << request.substr(0, 4);
    }
    EXPECT_EQ(_changes, 0);
}

TEST_F(ServerTest, StoppingEndsOpenConnections)
{
    start();
    // Connected but silent, so stop() has an open connection to deal with that would not end by
    // itself.
    Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", port()));
    const auto started = std::chrono::steady_clock::now();
    _server->stop();
    // Well before the idle connection's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // Nothing listens on the port any more, so the attempt throws instead of returning a status.
    EXPECT_THROW(httpRequest(port(), "GET", "/hello"), Poco::Exception);
}

TEST(RouteMatching, StarsTakeOneWholeSegment)
{
    using Params = std::vector<std::string>;
    // A match without stars gives an empty list of parameters, which is different from the empty
    // result for no match that the checks below expect.
    EXPECT_EQ(Web::matchRoute("/", "/"), Params{});
    // The star takes the segment as it stands, blank included, without any decoding.
    EXPECT_EQ(Web::matchRoute("/videos/*", "/videos/a b.avi"), Params{"a b.avi"});
    EXPECT_EQ(Web::matchRoute("/a/*/b", "/a/x/b"), Params{"x"});
    // A star needs at least one character and does not reach across a slash: neither "/videos/"
    // nor "/videos/a/b" matches.
    EXPECT_FALSE(Web::matchRoute("/videos/*", "/videos/"));
    EXPECT_FALSE(Web::matchRoute("/videos/*", "/videos/a/b"));
    EXPECT_FALSE(Web::matchRoute("/videos/*", "/videos"));
    // A slash at the end makes another path; it is not dropped.
    EXPECT_FALSE(Web::matchRoute("/hello", "/hello/"));
}

TEST(Hosts, OnlyTheServersOwnNamesAndThoseGiven)
{
    // Of the names given, the one without a port is good for any port, "localhost:9000" for that
    // port only, and "bad name" is left out because a blank can't be part of a host.
    const Web::Hosts hosts({"camera.example.org", "localhost:9000", "bad name"}, 8080);
    struct Case
    {
        const char* host;
        const char* local; // the address the connection came in on
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"LOCALHOST:8080", "127.0.0.1", true},
        {"localhost.:8080", "127.0.0.1", true},
        {"[::1]:8080", "::1", true},
        {"localhost:8080", "::ffff:127.0.0.1", true},
        {"192.168.1.20:8080", "192.168.1.20", true},
        {"192.168.1.20:8080", "::ffff:192.168.1.20", true},
        {"localhost:8080", "192.168.1.20", false}, // not loopback: localhost is the client's own machine
        {"127.0.0.1", "127.0.0.1", false},         // port 80
        {"127.0.0.1:8081", "127.0.0.1", false},
        {"camera.example.org", "127.0.0.1", true},
        {"camera.example.org:443", "127.0.0.1", true},
        {"localhost:9000", "127.0.0.1", true},
        {"127.0.0.1:9000", "127.0.0.1", false},
        {"bad name", "127.0.0.1", false},
        {"evil.example:8080", "127.0.0.1", false},
        {"camera.example.org.evil.example", "127.0.0.1", false},
        {"127.0.0.1:8080@evil", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {":8080", "127.0.0.1", false},
        {"[::1", "::1", false},
        {"127.0.0.1:99999", "127.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hosts.allows(c.host, c.local), c.allowed) << c.host << " on " << c.local;
    // A host name with or without a port is valid; a blank or a scheme in front makes it invalid.
    EXPECT_TRUE(Web::Hosts::valid("camera.example.org:443"));
    EXPECT_FALSE(Web::Hosts::valid("camera example"));
    EXPECT_FALSE(Web::Hosts::valid("http://camera.example.org"));
}

// A request that comes a byte at a time is read as the same request as when
// it comes whole, with what the loop needs to know of it.
TEST(RequestParser, ReadsTheSameHoweverTheBytesCome)
{
    // The header shared by the chunked entries, which add only their body.
    const std::string chunked = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case
    {
        std::string bytes;
        Web::RequestForm::Verdict verdict;
    };
    using V = Web::RequestForm::Verdict;
    // Chunk sizes are hexadecimal: "10" announces the 16 letters that follow it, and "10001" is
    // 65537, one more than the bound of 65536. The "GET" behind some entries belongs to the next
    // request and must not be counted as part of this one. The first entry is looked at again by
    // its index after the loop, so it has to stay first.
    const std::vector<Case> cases = {
        {"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic eDp5\r\nCookie: a=1\r\n"
         "Cookie: lumivex-login=c\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabcGET",
         V::Complete},
        {chunked + "3;ext=1\r\nabc\r\n10\r\n" + std::string(16, 'x') + "\r\n0\r\n\r\nGET", V::Complete},
        {chunked + "3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", V::Bad},
        {chunked + "10001\r\n", V::Complete}, // over the body's bound: unframed
        {chunked + "3\r\nabcd\r\n", V::Bad},
        {chunked + "3;" + std::string(1100, 'x') + "\r\nabc\r\n0\r\n\r\n", V::Bad},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", V::Bad},
        {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", V::Bad},
        {"\rGET / HTTP/1.1\r\n\r\n", V::Bad},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), V::TooLarge},
        {"GET / HTTP/1.1\r\nHost: h\r\n", V::Incomplete},
    };
    for (const Case& c : cases)
    {
        const Web::RequestForm whole = Web::RequestForm::read(c.bytes, 65536);
        EXPECT_EQ(whole.verdict, c.verdict) << c.bytes.substr(0, 60);
        // A new parser for each entry, since it is called again and again for one request as that
        // grows.
        Web::RequestParser parser(65536);
        std::string sofar;
        Web::RequestForm piecemeal;
        for (const char byte : c.bytes)
        {
            sofar += byte;
            // Gets all the bytes so far each time, not just the new one.
            piecemeal = parser.read(sofar);
            // Stops at the first final verdict, as a server would; the bytes after it may belong
            // to the next request.
            if (piecemeal.verdict != V::Incomplete)
                break;
        }
        EXPECT_EQ(piecemeal.verdict, whole.verdict) << c.bytes.substr(0, 60);
        // Not only the verdict but each size and header found must agree, as these decide where
        // the next request begins and how the login is judged.
        EXPECT_EQ(piecemeal.skipped, whole.skipped);
        EXPECT_EQ(piecemeal.headerSize, whole.headerSize);
        EXPECT_EQ(piecemeal.bodySize, whole.bodySize);
        EXPECT_EQ(piecemeal.unframed, whole.unframed);
        EXPECT_EQ(piecemeal.expectsContinue, whole.expectsContinue);
        EXPECT_EQ(piecemeal.authorization, whole.authorization);
        EXPECT_EQ(piecemeal.cookies, whole.cookies);
    }
    const auto first = Web::RequestForm::read(cases[0].bytes, 65536);
    // The two empty lines ahead of the request, 4 bytes, are reported apart from the header; the
    // body is the 3 bytes "abc".
    EXPECT_EQ(first.skipped, 4u);
    EXPECT_EQ(first.bodySize, 3u);
    EXPECT_TRUE(first.expectsContinue);
    EXPECT_EQ(first.authorization, "Basic eDp5");
    // The entry has two Cookie headers and the login is in the second, so both must have been
    // collected.
    EXPECT_EQ(Web::Guard::loginCookie(first.cookies), "c");
}
