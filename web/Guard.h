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
// and password, compared in constant time, and long-lived tokens for scripts
// and hubs, sent as "Authorization: Bearer <token>".
//
// Guessing is limited per address first (an IPv4 address, an IPv6 /64, as
// one holder has a whole /64): at most maxWrongPerAddress wrong passwords
// from it are checked in a window, beyond that its logins are refused
// unchecked, so one guesser shuts out only itself. The server as a whole
// checks at most maxWrongPerWindow in a window, which only many addresses
// reach; then every login without a cookie is refused unchecked, since
// answering a right password would answer a guesser's too.
//
// A client that logged in keeps a cookie: its time of issue and a random
// nonce, signed with HMAC-SHA256 under a key that the application keeps on
// disk, so that it outlives a restart and nothing about it is kept here but
// the wrong passwords that came with one. The password of a client that
// shows a valid cookie is always checked; maxWrongPerCookie wrong passwords
// with one end it.
//
// Tokens are never limited: at least minTokenLength characters cannot be
// guessed. Only their SHA-256 digests are kept, compared in constant time.
// Without a password every request is let through (the server then listens
// on loopback only).
class Guard
{
public:
    enum class Verdict
    {
        Allowed,
        Missing,      // no credentials: ask for them
        Wrong,        // wrong user or password
        UnknownToken, // a bearer token that is none of ours: not counted
        Throttled     // too many wrong passwords lately: not checked
    };

    static constexpr int maxWrongPerAddress = 5;
    static constexpr int maxWrongPerWindow = 30;
    static constexpr Poco::Timestamp::TimeDiff window = 60 * 1000000LL;
    // Wrong passwords that come with a cookie before it is refused.
    static constexpr int maxWrongPerCookie = 5;
    // Addresses and cookies with wrong passwords recorded at most.
    static constexpr std::size_t maxAddresses = 4096;
    static constexpr std::size_t maxCookies = 256;
    static constexpr Poco::Timestamp::TimeDiff cookieLifetime = 30LL * 24 * 3600 * 1000000LL;
    static constexpr const char* cookieName = "lumivex-login";
    static constexpr std::size_t minTokenLength = 32;
    static constexpr std::size_t keySize = 32;

    // key signs the cookies (empty: a random one, for this run only);
    // tokens are SHA-256 digests as tokenDigest gives them.
    Guard(std::string user, std::string password, std::string key = {}, std::vector<std::string> tokens = {});

    bool enabled() const { return !_password.empty(); }
    // authorization is the request's Authorization header ("" when none),
    // cookie the value of its login cookie ("" when none), address the
    // client's. When a login without a valid cookie is allowed, issued is
    // set to a new cookie for the client to keep.
    Verdict check(const std::string& authorization, const std::string& cookie, const std::string& address,
                  std::string* issued = nullptr, Poco::Timestamp now = Poco::Timestamp());

    // The request is very likely the owner's, without counting anything: a
    // token of ours, a valid cookie that no wrong password ended, or the
    // right password from an address that is not guessing. So the server
    // can keep room for it ahead of everyone else's; check still decides.
    // cookies is the request's Cookie header.
    bool vouches(const std::string& authorization, const std::string& cookies, const std::string& address,
                 Poco::Timestamp now = Poco::Timestamp());
    // The value of the login cookie in a Cookie header ("" when none).
    static std::string loginCookie(const std::string& cookies);

    // The address as guesses are counted: an IPv4 address (also one mapped
    // into IPv6) as it is, an IPv6 address as its /64.
    static std::string addressKey(const std::string& address);
    // An entry of http.tokens as the digest kept: a token of at least
    // minTokenLength printable characters, or "sha256:" and the 64 hex
    // digits of a token's digest; "" when it is neither.
    static std::string tokenDigest(const std::string& entry);
    // The cookies' key from the file at path, created (mode 0600) with a
    // new random key when missing. Throws a Poco::Exception naming the
    // reason when it cannot be read or created, is no key, or others than
    // its owner may read it.
    static std::string keyFromFile(const std::string& path);

    // Equal texts, in a time that depends only on expected's length.
    static bool constantTimeEquals(const std::string& expected, const std::string& given);

private:
    bool validCookie(const std::string& cookie, Poco::Timestamp now) const;
    bool knownToken(const std::string& authorization) const;
    std::string newCookie(Poco::Timestamp now) const;
    std::string sign(const std::string& text) const;
    void forget(Poco::Timestamp now);

    const std::string _expected; // "user:password"
    const std::string _password;
    const std::string _key;
    const std::vector<std::string> _tokens; // digests
    std::mutex _mutex;
    std::deque<Poco::Timestamp> _wrong;                            // of the current window, in all
    std::map<std::string, std::deque<Poco::Timestamp>> _byAddress; // of the current window
    std::map<std::string, int> _cookieWrong;                       // wrong passwords with a cookie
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
