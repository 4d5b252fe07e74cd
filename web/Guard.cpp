#include "web/Guard.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/MediaType.h>
#include <Poco/String.h>

#include <cctype>
#include <random>
#include <sstream>

namespace Web
{
namespace
{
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

std::string newToken()
{
    std::random_device random; // the system's own source, not a seeded generator
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i)
    {
        const std::uint32_t word = random();
        for (int shift = 0; shift < 32; shift += 4)
            token += digits[(word >> shift) & 0xf];
    }
    return token;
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

Guard::Verdict Guard::check(const std::string& authorization, const std::string& token, std::string* issued,
                            Poco::Timestamp now)
{
    if (!enabled())
        return Verdict::Allowed;
    if (authorization.empty())
        return Verdict::Missing;
    std::lock_guard<std::mutex> lock(_mutex);
    while (!_wrong.empty() && now - _wrong.front() >= window)
        _wrong.pop_front();
    for (auto it = _tokens.begin(); it != _tokens.end();)
        it = now - it->second.issued >= tokenLifetime ? _tokens.erase(it) : std::next(it);

    auto known = token.empty() ? _tokens.end() : _tokens.find(token);
    if (known == _tokens.end() && static_cast<int>(_wrong.size()) >= maxWrongPerWindow)
        return Verdict::Throttled;
    if (constantTimeEquals(_expected, decodeBasic(authorization)))
    {
        if (known == _tokens.end() && issued)
        {
            if (_tokens.size() >= maxTokens)
            {
                auto oldest = _tokens.begin();
                for (auto it = _tokens.begin(); it != _tokens.end(); ++it)
                    if (it->second.issued < oldest->second.issued)
                        oldest = it;
                _tokens.erase(oldest);
            }
            *issued = newToken();
            _tokens[*issued] = Token{now, 0};
        }
        return Verdict::Allowed;
    }
    if (known != _tokens.end())
    {
        if (++known->second.wrong >= maxWrongPerToken)
            _tokens.erase(known);
    }
    else
        _wrong.push_back(now);
    return Verdict::Wrong;
}

namespace
{
// "name:port", "[v6]:port" or "name" as a lower-case name and a port (-1
// when none); false when it is no such thing.
bool splitHost(const std::string& text, std::string& name, int& port)
{
    if (text.empty() || text.size() > 255)
        return false;
    std::string rest;
    if (text[0] == '[')
    {
        const std::size_t end = text.find(']');
        if (end == std::string::npos)
            return false;
        name = text.substr(0, end + 1);
        rest = text.substr(end + 1);
    }
    else
    {
        const std::size_t colon = text.find(':');
        name = text.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : text.substr(colon);
    }
    port = -1;
    if (!rest.empty())
    {
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
            return false;
        port = 0;
        for (std::size_t i = 1; i < rest.size(); ++i)
        {
            if (!std::isdigit(static_cast<unsigned char>(rest[i])))
                return false;
            port = port * 10 + (rest[i] - '0');
        }
        if (port > 65535)
            return false;
    }
    // A name's trailing dot says the same name.
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    if (name.empty())
        return false;
    for (const char c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
            !(name[0] == '[' && (c == ':' || c == '[' || c == ']')))
            return false;
    }
    name = Poco::toLower(name);
    return true;
}

std::string addressName(const std::string& address)
{
    Poco::Net::IPAddress ip;
    if (!Poco::Net::IPAddress::tryParse(address, ip))
        return Poco::toLower(address);
    return ip.family() == Poco::Net::IPAddress::IPv6 ? "[" + Poco::toLower(ip.toString()) + "]"
                                                     : ip.toString();
}

bool isLoopback(const std::string& address)
{
    Poco::Net::IPAddress ip;
    return Poco::Net::IPAddress::tryParse(address, ip) && ip.isLoopback();
}
} // namespace

Hosts::Hosts(const std::vector<std::string>& names, std::uint16_t port) : _port(port)
{
    for (const std::string& given : names)
    {
        std::string name;
        int givenPort = -1;
        if (splitHost(Poco::trim(given), name, givenPort))
            _given.emplace_back(name, givenPort);
    }
    try
    {
        std::string name;
        int ignored = -1;
        if (splitHost(Poco::Net::DNS::hostName(), name, ignored))
            _names.insert(name);
    }
    catch (const Poco::Exception&)
    {
        // No host name: the others still serve.
    }
}

bool Hosts::valid(const std::string& hostAndPort)
{
    std::string name;
    int port = -1;
    return splitHost(hostAndPort, name, port);
}

bool Hosts::allows(const std::string& hostAndPort, const std::string& local) const
{
    return allows(hostAndPort, local, 80);
}

bool Hosts::allows(const std::string& hostAndPort, const std::string& connectedTo, int defaultPort) const
{
    // A server on "::" takes IPv4 clients at mapped addresses, ::ffff:a.b.c.d.
    std::string local = connectedTo;
    Poco::Net::IPAddress ip;
    if (Poco::Net::IPAddress::tryParse(local, ip) && ip.family() == Poco::Net::IPAddress::IPv6 &&
        ip.isIPv4Mapped())
        local = local.substr(local.rfind(':') + 1);
    std::string name;
    int port = -1;
    if (!splitHost(hostAndPort, name, port))
        return false;
    const int effective = port < 0 ? defaultPort : port;
    for (const auto& [givenName, givenPort] : _given)
        if (name == givenName && (givenPort < 0 || givenPort == effective))
            return true;
    if (effective != _port)
        return false;
    if (_names.count(name) || name == addressName(local))
        return true;
    return isLoopback(local) && (name == "localhost" || name == "127.0.0.1" || name == "[::1]");
}

bool Hosts::sameOrigin(const Poco::Net::HTTPRequest& request, const std::string& local) const
{
    if (!request.has("Origin") || !request.has("Content-Type"))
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
    // "http://name[:port]" (or https, from behind a proxy), nothing more.
    const std::string origin = request.get("Origin");
    for (const auto& [scheme, port] : {std::pair<std::string, int>{"http://", 80}, {"https://", 443}})
    {
        if (origin.size() > scheme.size() && Poco::icompare(origin.substr(0, scheme.size()), scheme) == 0)
        {
            const std::string rest = origin.substr(scheme.size());
            return rest.find('/') == std::string::npos && allows(rest, local, port);
        }
    }
    return false;
}
} // namespace Web
