/*
 * Decides whether a request may be served: Guard judges passwords, bearer tokens and login
 * cookies, and Hosts judges the names a request uses for this server. A right password earns a
 * signed cookie, and a browser that holds one has its later mistakes counted on the cookie instead
 * of on its address. check() records wrong passwords and prunes old ones, while vouches() reads
 * the same counters and changes nothing; both hold _mutex while they touch them. Hosts splits
 * names and ports into one normal form first, so that plain comparison is enough afterwards.
 */
#include "web/Guard.h"

#include "web/Messages.h"

#include <Poco/Base64Decoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/HMACEngine.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/MediaType.h>
#include <Poco/SHA2Engine.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Web
{
namespace
{
// SHA-256 as Poco's HMAC wants to know it.
struct Sha256 : Poco::SHA2Engine
{
    // HMACEngine reads these two names from its engine type: the block length to which it pads the
    // key, and the digest length, both in bytes.
    enum
    {
        BLOCK_SIZE = 64,
        DIGEST_SIZE = 32
    };
    // HMACEngine makes its engine without arguments, so the variant has to be chosen here.
    Sha256() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

// Gives the 32 raw bytes, not hex text.
std::string sha256(const std::string& text)
{
    Sha256 engine;
    engine.update(text);
    const auto& digest = engine.digest();
    return std::string(digest.begin(), digest.end());
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes)
    {
        text += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
        text += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return text;
}

// Lower- or upper-case hex digits as bytes; "" when they are not.
std::string unhex(const std::string& text)
{
    if (text.size() % 2)
        return {};
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        // Checked before std::stoi, which would throw on "zz" and accept a sign or a leading
        // blank, as in "+1".
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return {};
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string randomBytes(std::size_t count)
{
    std::random_device random; // the system's own source, not a seeded generator
    std::string bytes;
    while (bytes.size() < count)
    {
        // One draw gives up to four bytes, lowest first; the inner loop also stops at count, so a
        // count that is no multiple of four is met exactly.
        const std::uint32_t word = random();
        for (int shift = 0; shift < 32 && bytes.size() < count; shift += 8)
            bytes += static_cast<char>((word >> shift) & 0xff);
    }
    return bytes;
}

// The scheme is passed with its trailing blank, and something must follow it: "basic " alone is
// refused. Callers rely on this when they cut the prefix off by its length.
bool startsWithScheme(const std::string& authorization, const std::string& scheme)
{
    return authorization.size() > scheme.size() &&
           Poco::icompare(authorization.substr(0, scheme.size()), scheme) == 0;
}

// Returns "" for another scheme. That can never pass as a login, because the expected text holds
// at least the colon between user and password.
std::string decodeBasic(const std::string& authorization)
{
    if (!startsWithScheme(authorization, "basic "))
        return {};
    std::istringstream encoded(Poco::trim(authorization.substr(6)));
    Poco::Base64Decoder decoder(encoded);
    std::string decoded;
    try
    {
        char c;
        // The limit bounds the work that a very long header can cause.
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

// _expected is built from password before that is moved away, so it must stay declared ahead of
// _password in the class. With an empty key a random one is made, and cookies signed under an
// earlier key are then no longer valid.
Guard::Guard(std::string user, std::string password, std::string key, std::vector<std::string> tokens)
    : _expected(user + ":" + password), _password(std::move(password)),
      _key(key.empty() ? randomBytes(keySize) : std::move(key)), _tokens(std::move(tokens))
{
}

bool Guard::constantTimeEquals(const std::string& expected, const std::string& given)
{
    // The loop runs over the whole expected text wherever the first difference lies, so the time
    // taken does not tell how much was right. Lengths are compared here because the loop would
    // miss a surplus: "abc" given for "ab" differs only in size.
    unsigned char difference = expected.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

// Gives the key under which wrong passwords are counted. A mapped IPv4 address is cut to its IPv4
// part and so shares the count of the plain one.
std::string Guard::addressKey(const std::string& address)
{
    Poco::Net::IPAddress ip;
    if (!Poco::Net::IPAddress::tryParse(address, ip))
        return address;
    if (ip.family() == Poco::Net::IPAddress::IPv4)
        return ip.toString();
    if (ip.isIPv4Mapped())
        return ip.toString().substr(ip.toString().rfind(':') + 1);
    // Only the first 64 bits count, so a client that changes the lower half of its IPv6 address
    // keeps its count.
    return (ip & Poco::Net::IPAddress(64, Poco::Net::IPAddress::IPv6)).toString() + "/64";
}

// Turns a configured token into the raw digest that knownToken() compares, or "" when the entry is
// unusable. An entry is either "sha256:" with 64 hex digits, 71 characters in all, or the token
// itself.
std::string Guard::tokenDigest(const std::string& entry)
{
    const std::string prefix = "sha256:";
    // An entry of this shape with a wrong digit comes back empty; it is not taken for a plain
    // token.
    if (entry.size() == prefix.size() + 64 && Poco::icompare(entry.substr(0, prefix.size()), prefix) == 0)
        return unhex(entry.substr(prefix.size()));
    if (entry.size() < minTokenLength)
        return {};
    // Blanks and control characters are refused; knownToken() trims what it is given, so a token
    // with blanks at its ends could not match.
    for (const char c : entry)
        if (!std::isgraph(static_cast<unsigned char>(c)))
            return {};
    return sha256(entry);
}

std::string Guard::keyFromFile(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
    {
        // Only a file that does not exist is created; after another error the key may well be
        // there, and must not be replaced.
        if (errno != ENOENT)
            throw Poco::FileException(Messages::keyUnreadable + path + ": " + std::strerror(errno));
        // O_EXCL makes this fail if the file has appeared since stat(), instead of overwriting
        // another process's key. Mode 0600 passes the permission check below at the next start.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw Poco::FileException(Messages::keyNotCreated + path + ": " + std::strerror(errno));
        const std::string key = randomBytes(keySize);
        const std::string text = hex(key) + "\n";
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        // A half-written file would be refused as no key at the next start, so it is removed.
        if (!written)
        {
            ::unlink(path.c_str());
            throw Poco::FileException(Messages::keyNotCreated + path);
        }
        return key;
    }
    // Whoever can read the key can sign cookies, so a permission bit for group or others is
    // refused: 0640 & 077 leaves 040.
    if ((info.st_mode & 077) != 0 || !S_ISREG(info.st_mode))
        throw Poco::FileException(Messages::keyTooOpen + path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Poco::FileException(Messages::keyUnreadable + path + ": " + std::strerror(errno));
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0)
        throw Poco::FileException(Messages::keyUnreadable + path);
    const std::string key = unhex(Poco::trim(std::string(buffer, static_cast<std::size_t>(n))));
    // Catches text that is not hex as well, for which unhex() returns "".
    if (key.size() != keySize)
        throw Poco::FileException(Messages::notAKey + path);
    return key;
}

std::string Guard::sign(const std::string& text) const
{
    Poco::HMACEngine<Sha256> hmac(_key);
    hmac.update(text);
    return Poco::DigestEngine::digestToHex(hmac.digest());
}

// "<seconds since 1970>.<nonce>.<signature of both>"; the nonce tells
// apart the cookies of one second, so that ending one ends no other.
std::string Guard::newCookie(Poco::Timestamp now) const
{
    const std::string text = std::to_string(now.epochTime()) + "." + hex(randomBytes(8));
    return text + "." + sign(text);
}

bool Guard::validCookie(const std::string& cookie, Poco::Timestamp now) const
{
    const std::size_t dot = cookie.rfind('.');
    const std::size_t first = cookie.find('.');
    // At least two dots are needed, with 1 to 12 characters before the first, which keeps
    // std::stoll below in range. A cookie with a ten-digit time has 10 + 1 + 16 + 1 + 64 = 92
    // characters, within the 128.
    if (cookie.size() > 128 || dot == std::string::npos || first == dot || first == 0 || first > 12)
        return false;
    const std::string text = cookie.substr(0, dot);
    // The signature covers the time and the nonce, and is checked before either is used.
    if (!constantTimeEquals(sign(text), cookie.substr(dot + 1)))
        return false;
    // Signed by us, so digits.
    const Poco::Timestamp issued = Poco::Timestamp::fromEpochTime(std::stoll(text.substr(0, first)));
    // A clock set back a little leaves a cookie valid.
    return now - issued < cookieLifetime && issued - now < 300 * 1000000LL;
}

// Needs an authorization that startsWithScheme() accepted for "bearer ", whose seven characters
// are cut off. _tokens must hold raw digests as tokenDigest() returns them. The comparison stands
// left of the || because known would otherwise cut it short.
bool Guard::knownToken(const std::string& authorization) const
{
    const std::string given = sha256(Poco::trim(authorization.substr(7)));
    bool known = false;
    for (const std::string& token : _tokens)
        known = constantTimeEquals(token, given) || known; // every one compared
    return known;
}

// Tells whether the request proves a login, without recording a failure or issuing a cookie. A
// valid cookie is enough here, whereas check() wants the password or a token as well. When
// enabled() is false the answer is no, where check() allows.
bool Guard::vouches(const std::string& authorization, const std::string& cookies, const std::string& address,
                    Poco::Timestamp now)
{
    if (!enabled())
        return false;
    if (startsWithScheme(authorization, "bearer "))
        return knownToken(authorization);
    const std::string cookie = loginCookie(cookies);
    const bool withCookie = !cookie.empty() && validCookie(cookie, now);
    std::lock_guard<std::mutex> lock(_mutex);
    if (withCookie)
    {
        // A cookie that has used up its wrong passwords no longer counts as proof.
        const auto wrong = _cookieWrong.find(cookie);
        return wrong == _cookieWrong.end() || wrong->second < maxWrongPerCookie;
    }
    if (authorization.empty() || !constantTimeEquals(_expected, decodeBasic(authorization)))
        return false;
    // Nothing is pruned here, so entries older than the window are passed over while counting.
    const auto isRecent = [&](Poco::Timestamp at) { return now - at < window; };
    const auto fromAddress = _byAddress.find(addressKey(address));
    return (fromAddress == _byAddress.end() ||
            std::count_if(fromAddress->second.begin(), fromAddress->second.end(), isRecent) <
                maxWrongPerAddress) &&
           std::count_if(_wrong.begin(), _wrong.end(), isRecent) < maxWrongPerWindow;
}

// Finds the login cookie in a Cookie header: "a=1; <cookieName>=xyz" gives "xyz". The first match
// wins, and "" means none.
std::string Guard::loginCookie(const std::string& cookies)
{
    const std::string name = std::string(cookieName) + "=";
    for (std::size_t start = 0; start < cookies.size();)
    {
        std::size_t end = cookies.find(';', start);
        if (end == std::string::npos)
            end = cookies.size();
        const std::string pair = Poco::trim(cookies.substr(start, end - start));
        if (pair.compare(0, name.size(), name) == 0)
            return pair.substr(name.size());
        start = end + 1;
    }
    return {};
}

// The caller must hold _mutex. Wrong tries are appended as they happen, so the oldest are in front
// and the first loop can stop at a recent one. Addresses are swept only when the map is full;
// afterwards there is room for the one that check() may add.
void Guard::forget(Poco::Timestamp now)
{
    while (!_wrong.empty() && now - _wrong.front() >= window)
        _wrong.pop_front();
    if (_byAddress.size() < maxAddresses)
        return;
    // The last entry is an address's newest, so once that has expired the whole address can go.
    // The empty test must come first, since check() can leave empty lists behind and back() needs
    // an element.
    for (auto it = _byAddress.begin(); it != _byAddress.end();)
        it = it->second.empty() || now - it->second.back() >= window ? _byAddress.erase(it) : std::next(it);
    // Still full: many addresses guess at once, and the limit for all holds
    // them; one forgotten gets a few more tries within it.
    if (_byAddress.size() >= maxAddresses)
        _byAddress.erase(_byAddress.begin());
}

// Tokens are settled first and touch no counter. For a password the limits are tested before the
// comparison, so even the right one is throttled while they are reached.
Guard::Verdict Guard::check(const std::string& authorization, const std::string& cookie,
                            const std::string& address, std::string* issued, Poco::Timestamp now)
{
    if (!enabled())
        return Verdict::Allowed;
    if (authorization.empty())
        return Verdict::Missing;
    if (startsWithScheme(authorization, "bearer "))
        return knownToken(authorization) ? Verdict::Allowed : Verdict::UnknownToken;

    // A browser with a valid cookie skips the limits by address and for all, so that guesses made
    // elsewhere cannot lock it out. Once its cookie has maxWrongPerCookie mistakes it is treated
    // as having none.
    const bool withCookie = !cookie.empty() && validCookie(cookie, now);
    std::lock_guard<std::mutex> lock(_mutex);
    forget(now);
    auto wrongWithCookie = withCookie ? _cookieWrong.find(cookie) : _cookieWrong.end();
    const bool trusted =
        withCookie && (wrongWithCookie == _cookieWrong.end() || wrongWithCookie->second < maxWrongPerCookie);
    const std::string key = addressKey(address);
    if (!trusted)
    {
        auto& fromAddress = _byAddress[key];
        while (!fromAddress.empty() && now - fromAddress.front() >= window)
            fromAddress.pop_front();
        // A throttled try is not recorded, so repeating it does not lengthen the wait.
        if (static_cast<int>(fromAddress.size()) >= maxWrongPerAddress ||
            static_cast<int>(_wrong.size()) >= maxWrongPerWindow)
            return Verdict::Throttled;
    }
    if (constantTimeEquals(_expected, decodeBasic(authorization)))
    {
        // A trusted browser keeps its cookie, whose lifetime is not renewed. issued may be null,
        // and then no cookie is made.
        if (!trusted && issued)
            *issued = newCookie(now);
        return Verdict::Allowed;
    }
    if (trusted)
    {
        // The iterator found above is still good, as forget() leaves this map alone; an entry is
        // dropped to make room only when this cookie has none yet.
        if (wrongWithCookie == _cookieWrong.end())
        {
            // Full: cookies with wrong passwords are cookies of the owner's
            // typing, or stolen ones, and either are few.
            if (_cookieWrong.size() >= maxCookies)
                _cookieWrong.erase(_cookieWrong.begin());
            wrongWithCookie = _cookieWrong.emplace(cookie, 0).first;
        }
        ++wrongWithCookie->second;
    }
    else
    {
        _byAddress[key].push_back(now);
        _wrong.push_back(now);
    }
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
        // An IPv6 address without brackets fails: "::1" splits at its first colon into an empty
        // name and "::1", whose second colon is no digit.
        const std::size_t colon = text.find(':');
        name = text.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : text.substr(colon);
    }
    port = -1;
    if (!rest.empty())
    {
        // At most five digits after the colon, so port cannot overflow before it is compared with
        // 65535. A colon with nothing after it is refused.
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
    // Colons and brackets are allowed only in a name that begins with "[".
    for (const char c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
            !(name[0] == '[' && (c == ':' || c == '[' || c == ']')))
            return false;
    }
    name = Poco::toLower(name);
    return true;
}

// Writes an address the way splitHost() leaves a name, lower-case and with IPv6 in brackets, so
// that the two compare with ==.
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
        // An entry that cannot be split is left out without an error; valid() tells beforehand.
        // One without a port is kept with -1, which matches any port.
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

// Checks the form only, not whether the host is allowed.
bool Hosts::valid(const std::string& hostAndPort)
{
    std::string name;
    int port = -1;
    return splitHost(hostAndPort, name, port);
}

bool Hosts::allows(const std::string& hostAndPort, const std::string& local) const
{
    // A Host header without a port means 80, the default of http.
    return allows(hostAndPort, local, 80);
}

// Configured names come first and may carry a port other than the server's, as behind a proxy.
// Other names must come with the server's own port and be the machine's name, the address
// connected to or, on a loopback connection, a loopback name.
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

// True only for a JSON request whose Origin is a host that allows() accepts; Origin is not
// compared with the Host header. An HTML form cannot send application/json, so forms on other
// sites fail here.
bool Hosts::sameOrigin(const Poco::Net::HTTPRequest& request, const std::string& local) const
{
    if (!request.has("Origin") || !request.has("Content-Type"))
        return false;
    try
    {
        const Poco::Net::MediaType type(request.getContentType());
        // Only type and subtype count, so "application/json; charset=utf-8" passes.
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
    // Reached by other schemes and by the "null" that browsers send for an opaque origin.
    return false;
}
} // namespace Web
