/*
 * Runs MjpegStream against small scripted servers on loopback and checks what it opens, reads,
 * refuses and sends. A Peer listens on a port of its own and answers one connection from a
 * background thread, while the test thread calls open() and read() against its url(). The two
 * threads share the received request and the flags under one mutex, with a condition variable for
 * the waits. multipart() and redirectTo() build the raw responses. A peer has to exist before a
 * redirect can name its port, so chains of peers are built from the far end back.
 */
#include "camera/MjpegStream.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

namespace
{
// A peer on 127.0.0.1 that answers one request with the given bytes, in
// pieces of the given size, then either closes or, silent, holds the
// connection until it is destroyed.
class Peer
{
public:
    // Port 0 lets the system pick a free port, so peers can run side by side. The socket listens
    // from its construction, so url() is valid and a connection can queue as soon as the
    // constructor returns, even if the thread has not reached accept yet.
    Peer(std::string response, std::size_t piece, bool close, const std::string& host = "127.0.0.1")
        : _host(host), _socket(Poco::Net::SocketAddress(host, 0)), _response(std::move(response)),
          _piece(piece), _close(close), _thread([this] { serve(); })
    {
    }
    // Wakes a peer that is holding its connection, then joins. If nobody ever connected, the join
    // lasts until the 5 s poll in serve() runs out.
    ~Peer()
    {
        {
            // Set under the lock, or the change could fall between the waiter's check of _done and
            // its going to sleep, and the wake-up would be lost.
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    // userInfo carries its own "@", as in "user:pass@"; left empty, the URL has no login.
    std::string url(const std::string& userInfo = "") const
    {
        return "http://" + userInfo + _host + ":" + std::to_string(_socket.address().port()) + "/stream.mjpg";
    }
    // Whether a request came, without waiting for one.
    bool asked()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requested;
    }
    // Waits up to 5 s for the request header and returns an empty string if none came, so a
    // caller's search in it fails instead of hanging.
    std::string request()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, 5s, [this] { return _requested; });
        return _request;
    }

private:
    // Thread body: one connection, one request, one response. Poco exceptions end it quietly,
    // since a client that hangs up early is normal here and an exception leaving a thread would
    // terminate the whole test program.
    void serve()
    {
        // Declared outside the try block so that the connection stays open through the silent wait
        // further down.
        Poco::Net::StreamSocket client;
        try
        {
            // Bounded: a test that never connects ends all the same.
            if (!_socket.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ))
                return;
            client = _socket.acceptConnection();
            client.setReceiveTimeout(Poco::Timespan(5, 0));
            std::string request;
            char buffer[1024];
            // TCP may deliver the header in several reads, so they are collected until the blank
            // line that ends it.
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                const int n = client.receiveBytes(buffer, sizeof buffer);
                if (n <= 0)
                    return;
                request.append(buffer, std::size_t(n));
            }
            {
                // Published before the first byte of the response goes out, so a test whose open()
                // has succeeded finds the request already there.
                std::lock_guard<std::mutex> lock(_mutex);
                _request = request;
                _requested = true;
            }
            _changed.notify_all();
            // The last piece may be short: 12 bytes in pieces of 5 go out as 5, 5 and 2. An empty
            // response sends nothing. The piece must not be 0, or a response with content would
            // never advance. With pieces of 7, the pause below happens 586 times, for offsets 0 to
            // 4095.
            for (std::size_t at = 0; at < _response.size(); at += _piece)
            {
                client.sendBytes(_response.data() + at, int(std::min(_piece, _response.size() - at)));
                // Small pieces arrive apart at first, through the header and
                // the first parts' edges.
                if (_piece < 64 && at < 4096)
                    std::this_thread::sleep_for(100us);
            }
        }
        catch (const Poco::Exception&)
        {
            return;
        }
        if (!_close)
        {
            // Keeping the connection open makes the client see silence rather than an end of
            // stream, so its own timeout has to act.
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait_for(lock, 10s, [this] { return _done; });
        }
        client.close();
    }

    const std::string _host;
    Poco::Net::ServerSocket _socket;
    const std::string _response;
    const std::size_t _piece;
    const bool _close;
    // Guards _done, _requested and _request; the const members are set before the thread starts
    // and need no lock.
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _done = false;
    bool _requested = false;
    std::string _request;
    // Has to stay the last member: members are initialised in order of declaration, and the thread
    // uses all the others as soon as it starts.
    std::thread _thread;
};

std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Frame-like bodies with what trips a boundary search: line ends, dashes,
// the start of the boundary itself.
const std::vector<std::string> bodies = {
    std::string("\xFF\xD8 one \r\n-- \n--fra\r\n--framx \xFF\xD9", 26),
    "\xFF\xD8 two \xFF\xD9",
    std::string(70000, 'x'),
};

// The boundary is given twice because the header's parameter and the line before each part can
// differ, as with a quoted parameter. newline applies to the parts alone; the response header
// keeps \r\n throughout.
std::string multipart(const std::string& boundaryParameter, const std::string& boundaryLine,
                      const std::string& newline, bool lengths, const std::string& preamble = "")
{
    std::string out =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=" + boundaryParameter +
        "\r\nCache-Control: no-cache\r\n\r\n" + preamble;
    for (const std::string& body : bodies)
    {
        out += boundaryLine + newline + "Content-Type: image/jpeg" + newline;
        if (lengths)
            out += "Content-Length: " + std::to_string(body.size()) + newline;
        // The newline after the body belongs to the boundary that follows, so a reader without a
        // length has to strip it to get the body back exactly.
        out += newline + body + newline;
    }
    // Without lengths, a part ends only where the next boundary starts.
    return out + boundaryLine + "--" + newline;
}
} // namespace

TEST(MjpegStream, ReadsEveryPartOfTheWaysCamerasFrameThem)
{
    // A piece of 1 << 20 (1048576) bytes is larger than any response here, about 70 kB, so the
    // whole response goes out in one call.
    struct Case
    {
        const char* name;
        std::string response;
        std::size_t piece;
    };
    const Case cases[] = {
        {"lengths", multipart("frame", "--frame", "\r\n", true), 1 << 20},
        {"no lengths", multipart("frame", "--frame", "\r\n", false), 1 << 20},
        {"dashes in the parameter, bare line ends", multipart("--myboundary", "--myboundary", "\n", false),
         1 << 20},
        {"quoted parameter", multipart("\"frame\"", "--frame", "\r\n", true), 1 << 20},
        {"no lengths, in small pieces", multipart("frame", "--frame", "\r\n", false), 7},
        {"lengths, in small pieces", multipart("frame", "--frame", "\r\n", true), 5},
        {"preamble", multipart("frame", "--frame", "\r\n", true, "hello\r\n\r\n"), 1 << 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared before the stream, so the stream is destroyed first and the peer outlives its
        // client.
        Peer peer(c.response, c.piece, true);
        // Generous: under emulation a response in small pieces takes seconds.
        auto stream = Camera::MjpegStream::open(peer.url(), 10s);
        ASSERT_TRUE(stream);
        for (const std::string& body : bodies)
        {
            Bytes part;
            ASSERT_TRUE(stream->read(part));
            EXPECT_EQ(text(part), body);
        }
        // The peer closed: no part is made up from what is left.
        Bytes part;
        EXPECT_FALSE(stream->read(part));
    }
}

TEST(MjpegStream, LeavesAnswersThatAreNoStreamOfPartsToOthers)
{
    // Each of these peers answers, so open() has to return an empty result; an exception, the
    // outcome for a dead peer, would fail the test.
    for (const std::string& response :
         {std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
          std::string("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"), // leading nowhere
          std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\"\r\n\r\n"),
          std::string(
              "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xFF\xD8\xFF\xD9"),
          std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n"),
          std::string("ICY 200 OK\r\n\r\n"),
          // A status Poco's enumeration does not hold.
          std::string("HTTP/1.0 738 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=f\r\n\r\n")})
    {
        SCOPED_TRACE(response.substr(0, 30));
        Peer peer(response, 1 << 20, true);
        EXPECT_FALSE(Camera::MjpegStream::open(peer.url(), 10s));
    }
    // The scheme decides, and its letter case does not matter.
    EXPECT_FALSE(Camera::MjpegStream::handles("https://127.0.0.1/stream.mjpg"));
    EXPECT_FALSE(Camera::MjpegStream::handles("rtsp://127.0.0.1/stream"));
    EXPECT_TRUE(Camera::MjpegStream::handles("HTTP://127.0.0.1/stream.mjpg"));
}

TEST(MjpegStream, FailsWithinItsTimeOnADeadOrSilentPeer)
{
    // Nobody listens on a port that was just free.
    std::string refused;
    {
        Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
        refused = "http://127.0.0.1:" + std::to_string(closed.address().port()) + "/";
    }
    EXPECT_THROW(Camera::MjpegStream::open(refused, 500ms), Poco::ApplicationException);

    // A peer that accepts and never answers.
    {
        // With an empty response the piece size is never used; the peer reads the request and then
        // just holds the connection.
        Peer silent("", 1, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(Camera::MjpegStream::open(silent.url(), 300ms), Poco::ApplicationException);
        // Far above the 300 ms timeout to allow for a slow machine, yet below the 10 s the peer
        // holds on, so a client that merely waited for the peer to close would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }

    // A stream that stops in the middle of a part, and one that claims a
    // part no camera sends.
    const std::string header =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=f\r\n\r\n";
    // The first sends 15 of 100 promised bytes, the second promises 999999999, and the third gives
    // a length that is not a number. The header is valid in all three, so open() succeeds and
    // read() is what fails.
    for (const std::string& response :
         {header + "--f\r\nContent-Length: 100\r\n\r\nonly part of it",
          header + "--f\r\nContent-Length: 999999999\r\n\r\n", header + "--f\r\nContent-Length: 12x\r\n\r\n"})
    {
        Peer peer(response, 1 << 20, false);
        auto stream = Camera::MjpegStream::open(peer.url(), 300ms);
        ASSERT_TRUE(stream);
        Bytes part;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(stream->read(part));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(MjpegStream, SendsTheUrlsLoginAsBasicAuthorisation)
{
    Peer peer(multipart("frame", "--frame", "\r\n", true), 1 << 20, true);
    auto stream = Camera::MjpegStream::open(peer.url("user:pass@"), 10s);
    ASSERT_TRUE(stream);
    const std::string request = peer.request();
    // rfind with position 0 matches at the start alone. The request line holds the path without
    // host or login.
    EXPECT_EQ(request.rfind("GET /stream.mjpg HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << request;
    // The port differs from run to run, so the match stops at the colon before it.
    EXPECT_NE(request.find("Host: 127.0.0.1:"), std::string::npos) << request;
}

namespace
{
// status is the code with its reason phrase, so one helper serves 301, 302 and 307.
std::string redirectTo(const std::string& url, const char* status = "302 Found")
{
    return std::string("HTTP/1.1 ") + status + "\r\nLocation: " + url + "\r\nContent-Length: 0\r\n\r\n";
}
} // namespace

TEST(MjpegStream, FollowsRedirectsToTheSameHostOnly)
{
    const std::string stream = multipart("frame", "--frame", "\r\n", true);
    {
        SCOPED_TRACE("same host, another port, the login along");
        Peer camera(stream, 1 << 20, true);
        Peer front(redirectTo(camera.url(), "301 Moved Permanently"), 1 << 20, true);
        std::string location;
        auto opened = Camera::MjpegStream::open(front.url("user:pass@"), 10s, false, &location);
        ASSERT_TRUE(opened);
        Bytes part;
        ASSERT_TRUE(opened->read(part));
        EXPECT_EQ(text(part), bodies[0]);
        EXPECT_NE(camera.request().find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
        // The Location header had no login; the reported address has it put back in.
        EXPECT_EQ(location, camera.url("user:pass@"));
    }
    {
        SCOPED_TRACE("another host");
        Peer camera(stream, 1 << 20, true, "127.0.0.2");
        {
            // A peer answers once, so this front lives for the refused attempt alone and a second
            // one serves the allowed attempt. The camera serves both, which works because the
            // refusal must leave it unasked.
            Peer front(redirectTo(camera.url()), 1 << 20, true);
            try
            {
                Camera::MjpegStream::open(front.url("user:pass@"), 10s);
                ADD_FAILURE() << "opened";
            }
            catch (const Poco::ApplicationException& e)
            {
                EXPECT_EQ(e.message(), "Camera could not be opened!: the camera redirects to another host, " +
                                           camera.url() + " (camera.follow-redirects = true allows it)");
            }
            // asked() is enough since open() has already returned; request() would sit out its 5
            // s.
            EXPECT_FALSE(camera.asked());
        }
        // Allowed: followed, without the login, which is the first host's.
        Peer front(redirectTo(camera.url(), "307 Temporary Redirect"), 1 << 20, true);
        auto opened = Camera::MjpegStream::open(front.url("user:pass@"), 10s, true);
        ASSERT_TRUE(opened);
        EXPECT_EQ(camera.request().find("Authorization"), std::string::npos);
    }
    {
        SCOPED_TRACE("too many");
        // Each redirects to the next: maxRedirects of them reach the
        // stream, one more is refused.
        for (const int hops : {Camera::MjpegStream::maxRedirects, Camera::MjpegStream::maxRedirects + 1})
        {
            // Held by pointer because a Peer cannot be moved: it owns a mutex, and its thread
            // keeps its address.
            std::vector<std::unique_ptr<Peer>> chain;
            // The one too many leads where nobody listens, so it is not
            // waited for.
            std::string next = "http://127.0.0.1:9/never";
            if (hops == Camera::MjpegStream::maxRedirects)
            {
                chain.push_back(std::make_unique<Peer>(stream, 1 << 20, true));
                next = chain.back()->url();
            }
            // Built backwards, each new peer leading to the one before, and opened at the last. If
            // the limit were 2, two hops would be B to A to the stream; with three, C and B are
            // followed and A's redirect is refused. Every peer gets asked, so no destructor waits
            // for a connection.
            for (int i = 0; i < hops; ++i)
            {
                chain.push_back(std::make_unique<Peer>(redirectTo(next), 1 << 20, true));
                next = chain.back()->url();
            }
            if (hops == Camera::MjpegStream::maxRedirects)
                EXPECT_TRUE(Camera::MjpegStream::open(chain.back()->url(), 10s));
            else
                EXPECT_THROW(Camera::MjpegStream::open(chain.back()->url(), 10s), Poco::ApplicationException);
        }
    }
    {
        SCOPED_TRACE("to an answer for the general reader");
        Peer picture(
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xFF\xD8\xFF\xD9",
            1 << 20, true);
        Peer front(redirectTo(picture.url()), 1 << 20, true);
        std::string location;
        // Nothing is opened, yet location still names where the redirect led, so a caller can go
        // on from there.
        EXPECT_FALSE(Camera::MjpegStream::open(front.url(), 10s, false, &location));
        EXPECT_EQ(location, picture.url());
    }
}
