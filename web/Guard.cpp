#include "web/Guard.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MediaType.h>
#include <Poco/String.h>

#include <sstream>

namespace Web
{
namespace
{
// Addresses remembered at most, so that failures from many addresses
// cannot grow the table without end.
constexpr std::size_t maxAddresses = 4096;

std::string decodeBasic(const std::string& authorization)
{
    const std::string scheme = "basic ";
    if (authorization.size() <= scheme.size() ||
        Poco::icompare(authorization.substr(0, scheme.size()), scheme) != 0)
        return {};
    std::istringstream encoded(Poco::trim(authorization.substr(scheme.size())));
    Poco::Base64Decoder decoder(encoded);
    std::string decoded;
    try
    {
        char c;
        while (decoded.size() < 1024 && decoder.get(c))
            decoded += c;
    }
    catch (...)
    {
        return {};
    }
    return decoded;
}
} // namespace

Guard::Guard(std::string user, std::string password)
    : _expected(user + ":" + password), _password(std::move(password))
{
}

bool Guard::constantTimeEquals(const std::string& expected, const std::string& given)
{
    unsigned char difference = expected.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

Guard::Verdict Guard::check(const std::string& address, const std::string& authorization, Poco::Timestamp now)
{
    if (!enabled())
        return Verdict::Allowed;
    std::lock_guard<std::mutex> lock(_mutex);
    forgetOld(now);
    auto found = _failures.find(address);
    if (found != _failures.end() && found->second.lockedUntil > now)
        return Verdict::LockedOut;
    if (authorization.empty())
        return Verdict::Missing;
    if (constantTimeEquals(_expected, decodeBasic(authorization)))
    {
        if (found != _failures.end())
            _failures.erase(found);
        return Verdict::Allowed;
    }
    if (found == _failures.end())
    {
        if (_failures.size() >= maxAddresses)
            return Verdict::LockedOut; // under attack from everywhere: refuse until entries age out
        found = _failures.emplace(address, Failures{0, now, Poco::Timestamp(0)}).first;
    }
    Failures& failures = found->second;
    if (now - failures.first > failureWindow)
    {
        failures.count = 0;
        failures.first = now;
    }
    if (++failures.count >= maxFailures)
        failures.lockedUntil = now + lockout;
    return Verdict::Wrong;
}

void Guard::forgetOld(Poco::Timestamp now)
{
    for (auto it = _failures.begin(); it != _failures.end();)
    {
        if (it->second.lockedUntil <= now && now - it->second.first > failureWindow)
            it = _failures.erase(it);
        else
            ++it;
    }
}

bool Guard::sameOrigin(const Poco::Net::HTTPRequest& request)
{
    if (!request.has("Origin") || !request.has("Host") || !request.has("Content-Type"))
        return false;
    try
    {
        const Poco::Net::MediaType type(request.getContentType());
        if (Poco::icompare(type.getType(), "application") != 0 ||
            Poco::icompare(type.getSubType(), "json") != 0)
            return false;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    return request.get("Origin") == "http://" + request.getHost();
}
} // namespace Web
