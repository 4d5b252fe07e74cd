#pragma once

#include <Poco/Timestamp.h>

#include <map>
#include <mutex>
#include <string>

namespace Poco::Net
{
class HTTPRequest;
}

namespace Web
{
// The login of the web interface: HTTP Basic authentication against one user
// and password, compared in constant time, and a pause for an address after
// repeated failures, so that a password cannot be guessed at network speed.
// Without a password every request is let through (the server then listens
// on loopback only).
class Guard
{
public:
    enum class Verdict
    {
        Allowed,
        Missing,  // no credentials: ask for them
        Wrong,    // wrong user or password
        LockedOut // too many failures lately from this address
    };

    static constexpr int maxFailures = 5;
    static constexpr Poco::Timestamp::TimeDiff failureWindow = 60 * 1000000LL;
    static constexpr Poco::Timestamp::TimeDiff lockout = 60 * 1000000LL;

    Guard(std::string user, std::string password);

    bool enabled() const { return !_password.empty(); }
    // authorization is the request's Authorization header ("" when none).
    Verdict check(const std::string& address, const std::string& authorization,
                  Poco::Timestamp now = Poco::Timestamp());

    // A request that changes something comes from this server's own page:
    // its Origin is this server (the Host it was sent to) and its body is
    // JSON, which a form on another site cannot send without the browser
    // asking this server first.
    static bool sameOrigin(const Poco::Net::HTTPRequest& request);

    // Equal texts, in a time that depends only on expected's length.
    static bool constantTimeEquals(const std::string& expected, const std::string& given);

private:
    struct Failures
    {
        int count = 0;
        Poco::Timestamp first;
        Poco::Timestamp lockedUntil{0};
    };

    void forgetOld(Poco::Timestamp now);

    const std::string _expected; // "user:password"
    const std::string _password;
    std::mutex _mutex;
    std::map<std::string, Failures> _failures;
};
} // namespace Web
