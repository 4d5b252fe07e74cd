#include "web/RequestReader.h"

#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace Web
{
namespace
{
// The characters of a header's name (RFC 9110 5.6.2).
bool isTokenChar(unsigned char c)
{
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Control characters other than a tab; bytes over 127 are left to the
// handlers, which decode what they use.
bool isControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The line from pos to its '\n', without the '\r' before it; false when the
// line has no end yet or holds a '\r' elsewhere (bad is then set).
bool nextLine(const std::string& bytes, std::size_t pos, std::string& line, std::size_t& next, bool& bad)
{
    const std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos)
        return false;
    line = bytes.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.find('\r') != std::string::npos)
    {
        bad = true;
        return false;
    }
    next = end + 1;
    return true;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
} // namespace

RequestForm RequestForm::read(const std::string& bytes, std::size_t maxBodySize)
{
    using V = Verdict;
    RequestForm form;
    std::size_t pos = 0;
    // Empty lines before the request: a client may send one after a body.
    while (pos < bytes.size() && (bytes[pos] == '\n' || bytes[pos] == '\r'))
    {
        if (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] != '\n')
            return form.verdict = V::Bad, form;
        if (++pos > maxHeaderSize)
            return form.verdict = V::TooLarge, form;
    }
    form.skipped = pos;

    int lengths = 0;
    int transfers = 0;
    std::string length;
    std::string transfer;
    bool first = true;
    for (;;)
    {
        std::string line;
        std::size_t next = 0;
        bool bad = false;
        if (!nextLine(bytes, pos, line, next, bad))
        {
            if (bad)
                form.verdict = V::Bad;
            else if (bytes.size() - form.skipped > maxHeaderSize)
                form.verdict = V::TooLarge;
            return form;
        }
        if (next - form.skipped > maxHeaderSize)
            return form.verdict = V::TooLarge, form;
        pos = next;
        if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return isControl(c); }))
            return form.verdict = V::Bad, form;
        if (first)
        {
            // The request line, which Poco checks; a blank start would be
            // read as a folded line by some.
            first = false;
            if (line.empty() || line[0] == ' ' || line[0] == '\t')
                return form.verdict = V::Bad, form;
            continue;
        }
        if (line.empty())
            break;
        // A folded line, a line without a colon, or a name with a space
        // before its colon.
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                         [](unsigned char c) { return isTokenChar(c); }))
            return form.verdict = V::Bad, form;
        const std::string name = line.substr(0, colon);
        if (Poco::icompare(name, "Content-Length") == 0)
        {
            ++lengths;
            length = Poco::trim(line.substr(colon + 1));
        }
        else if (Poco::icompare(name, "Transfer-Encoding") == 0)
        {
            ++transfers;
            transfer = Poco::trim(line.substr(colon + 1));
        }
    }
    form.headerSize = pos - form.skipped;

    // A framing the server refuses (two lengths, a length and chunked, a
    // coding but chunked) is answered 400 and the connection closed: its
    // body is left as it is.
    if (transfers + lengths > 1 || (transfers == 1 && Poco::icompare(transfer, "chunked") != 0) ||
        (lengths == 1 && !allDigits(length)))
    {
        form.unframed = true;
        return form.verdict = V::Complete, form;
    }
    if (lengths == 1)
    {
        form.bodySize = std::stoull(length);
        return form.verdict = V::Complete, form;
    }
    if (transfers == 0)
        return form.verdict = V::Complete, form;

    // A chunked body is checked to its end, trailer and all, up to what the
    // server takes; a longer one is answered and the connection closed.
    const std::size_t bodyStart = pos;
    std::uint64_t data = 0;
    for (;;)
    {
        if (pos - bodyStart > 4 * maxBodySize + 1024)
        {
            form.unframed = true;
            return form.verdict = V::Complete, form;
        }
        std::string line;
        std::size_t next = 0;
        bool bad = false;
        if (!nextLine(bytes, pos, line, next, bad))
        {
            if (bad || bytes.size() - pos > 1024)
                form.verdict = V::Bad;
            return form;
        }
        if (next - pos < 2 || bytes[next - 2] != '\r')
            return form.verdict = V::Bad, form;
        // Hex digits, then perhaps an extension after a ';'.
        std::size_t digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        std::string rest = line.substr(digits);
        Poco::trimLeftInPlace(rest);
        if (digits == 0 || digits > 8 || (!rest.empty() && rest[0] != ';') ||
            std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return isControl(c); }))
            return form.verdict = V::Bad, form;
        const std::uint64_t size = std::stoull(line.substr(0, digits), nullptr, 16);
        pos = next;
        if (size == 0)
        {
            // No trailer: what a proxy would pass on as one is read by
            // some servers as the next request.
            if (bytes.size() < pos + 2)
                return form;
            if (bytes.compare(pos, 2, "\r\n") != 0)
                return form.verdict = V::Bad, form;
            form.bodySize = pos + 2 - bodyStart;
            return form.verdict = V::Complete, form;
        }
        data += size;
        if (data > maxBodySize)
        {
            form.unframed = true;
            return form.verdict = V::Complete, form;
        }
        if (bytes.size() < pos + size + 2)
            return form;
        if (bytes.compare(pos + size, 2, "\r\n") != 0)
            return form.verdict = V::Bad, form;
        pos += size + 2;
    }
}

RequestReader::RequestReader(poco_socket_t descriptor, std::size_t maxBodySize)
    : Poco::Net::StreamSocketImpl(descriptor), _maxBodySize(maxBodySize)
{
}

RequestReader::~RequestReader()
{
    // The connection's own socket closes the descriptor.
    reset();
}

RequestForm::Verdict RequestReader::readRequest()
{
    // What Poco left of the last request (a body's end it did not ask for)
    // is not the next one.
    const std::uint64_t dropped = std::min<std::uint64_t>(_left, _pending.size());
    _pending.erase(0, static_cast<std::size_t>(dropped));
    _left -= dropped;
    char buffer[4096];
    while (_left > 0)
    {
        if (_unframed || _left > _maxBodySize)
            return RequestForm::Verdict::Incomplete;
        const int n = StreamSocketImpl::receiveBytes(
            buffer, static_cast<int>(std::min<std::uint64_t>(_left, sizeof buffer)));
        if (n <= 0)
            return RequestForm::Verdict::Incomplete;
        _left -= static_cast<std::uint64_t>(n);
    }
    for (;;)
    {
        const RequestForm form = RequestForm::read(_pending, _maxBodySize);
        if (form.verdict == RequestForm::Verdict::Complete)
        {
            _pending.erase(0, form.skipped);
            _unframed = form.unframed;
            _left = _unframed ? std::numeric_limits<std::uint64_t>::max() : form.headerSize + form.bodySize;
            return form.verdict;
        }
        if (form.verdict != RequestForm::Verdict::Incomplete)
            return form.verdict;
        const int n = StreamSocketImpl::receiveBytes(buffer, sizeof buffer);
        if (n <= 0)
            return RequestForm::Verdict::Incomplete;
        _pending.append(buffer, static_cast<std::size_t>(n));
    }
}

void RequestReader::close()
{
    reset();
}

int RequestReader::receiveBytes(void* buffer, int length, int flags)
{
    if (_left == 0 || length <= 0)
        return 0;
    int n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), _left));
    if (!_pending.empty())
    {
        n = std::min(n, static_cast<int>(std::min<std::size_t>(_pending.size(), 1 << 30)));
        std::memcpy(buffer, _pending.data(), static_cast<std::size_t>(n));
        _pending.erase(0, static_cast<std::size_t>(n));
    }
    else
    {
        n = StreamSocketImpl::receiveBytes(buffer, n, flags);
        if (n <= 0)
            return n;
    }
    _left -= static_cast<std::uint64_t>(n);
    return n;
}

bool RequestReader::poll(const Poco::Timespan& timeout, int mode)
{
    if ((mode & SELECT_READ) && !_pending.empty())
        return true;
    return StreamSocketImpl::poll(timeout, mode);
}
} // namespace Web
