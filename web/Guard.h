#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Poco::Net
{
class HTTPRequest;
}

namespace Web
{
// The login of the web interface: HTTP Basic authentication against one user
// and password, compared in constant time.
//
// Guessing is limited for the server as a whole, since addresses are cheap
// (and behind a proxy every client has the proxy's): at most
// maxWrongPerWindow wrong passwords are checked in a window; beyond that a
// login is refused unchecked. A limit that checked the right password
// anyway would tell a guesser when it guessed right at any rate, so the
// owner is let in during an attack by a token: a client that logged in
// keeps a cookie with a random token, and the password of a client that
// shows one is always checked (a token that comes with wrong passwords is
// dropped). Without a password every request is let through (the server then
// listens on loopback only).
class Guard
{
public:
    enum class Verdict
    {
        Allowed,
        Missing,  // no credentials: ask for them
        Wrong,    // wrong user or password
        Throttled // too many wrong passwords lately: not checked
    };

    static constexpr int maxWrongPerWindow = 10;
    static constexpr Poco::Timestamp::TimeDiff window = 60 * 1000000LL;
    // Wrong passwords that come with a token before it is dropped.
    static constexpr int maxWrongPerToken = 5;
    static constexpr std::size_t maxTokens = 64;
    static constexpr Poco::Timestamp::TimeDiff tokenLifetime = 30LL * 24 * 3600 * 1000000LL;
    static constexpr const char* cookieName = "lumivex-login";

    Guard(std::string user, std::string password);

    bool enabled() const { return !_password.empty(); }
    // authorization is the request's Authorization header ("" when none),
    // token the value of its login cookie ("" when none). When a login
    // without a known token is allowed, issued is set to a new token for the
    // client to keep.
    Verdict check(const std::string& authorization, const std::string& token, std::string* issued = nullptr,
                  Poco::Timestamp now = Poco::Timestamp());

    // Equal texts, in a time that depends only on expected's length.
    static bool constantTimeEquals(const std::string& expected, const std::string& given);

private:
    struct Token
    {
        Poco::Timestamp issued;
        int wrong = 0;
    };

    const std::string _expected; // "user:password"
    const std::string _password;
    std::mutex _mutex;
    std::deque<Poco::Timestamp> _wrong; // of the current window
    std::map<std::string, Token> _tokens;
};

// The names this server answers to, against DNS rebinding: a page of any
// site whose name is made to resolve to this machine reaches the server with
// that site's name in Host and Origin. Allowed are the address the
// connection came in on (the bound one) written as an address, localhost,
// 127.0.0.1 and [::1] on loopback, the machine's host name, each with the
// server's port, and the names given (with a port: that port only; without:
// any, as a reverse proxy passes its own).
class Hosts
{
public:
    Hosts(const std::vector<std::string>& names, std::uint16_t port);

    // hostAndPort as in a Host header; local is the address the connection
    // came in on.
    bool allows(const std::string& hostAndPort, const std::string& local) const;
    // A request that changes something comes from this server's own page:
    // its Origin names this server (never compared with the request's own
    // Host, which an attacker chooses) and its body is JSON, which a form on
    // another site cannot send without the browser asking this server first.
    bool sameOrigin(const Poco::Net::HTTPRequest& request, const std::string& local) const;

    // A name given in http.hosts is valid: "name", "name:port", "[v6]:port".
    static bool valid(const std::string& hostAndPort);

private:
    bool allows(const std::string& hostAndPort, const std::string& local, int defaultPort) const;

    std::vector<std::pair<std::string, int>> _given; // port -1: any
    std::set<std::string> _names;
    std::uint16_t _port;
};
} // namespace Web
