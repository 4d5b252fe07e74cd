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

// The line from pos to its '\n' (looked for from searchFrom on), without the '\r' before it; false when the
// line has no end yet or holds a '\r' elsewhere (bad is then set).
bool nextLine(const std::string& bytes, std::size_t pos, std::size_t& searchFrom, std::string& line,
              std::size_t& next, bool& bad)
{
    const std::size_t end = bytes.find('\n', std::max(pos, searchFrom));
    if (end == std::string::npos)
    {
        // Looked at already: the next search starts after it.
        searchFrom = bytes.size();
        return false;
    }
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
    RequestParser parser(maxBodySize);
    return parser.read(bytes);
}

const RequestForm& RequestParser::done(RequestForm::Verdict verdict)
{
    _phase = Phase::Done;
    _form.verdict = verdict;
    return _form;
}

const RequestForm& RequestParser::read(const std::string& bytes)
{
    using V = RequestForm::Verdict;
    if (_phase == Phase::Leading)
    {
        // Empty lines before the request: a client may send one after a
        // body. A '\r' is taken only with the byte after it in view.
        for (;;)
        {
            if (_pos >= bytes.size())
                return _form;
            const char c = bytes[_pos];
            if (c != '\n' && c != '\r')
                break;
            if (c == '\r')
            {
                if (_pos + 1 >= bytes.size())
                    return _form;
                if (bytes[_pos + 1] != '\n')
                    return done(V::Bad);
            }
            if (++_pos > RequestForm::maxHeaderSize)
                return done(V::TooLarge);
        }
        _form.skipped = _pos;
        _searchFrom = _pos;
        _phase = Phase::Header;
    }
    if (_phase == Phase::Header)
        readHeader(bytes);
    if (_phase == Phase::Chunks)
        readChunks(bytes);
    return _form;
}

void RequestParser::readHeader(const std::string& bytes)
{
    using V = RequestForm::Verdict;
    for (;;)
    {
        std::string line;
        std::size_t next = 0;
        bool bad = false;
        if (!nextLine(bytes, _pos, _searchFrom, line, next, bad))
        {
            if (bad)
                done(V::Bad);
            else if (bytes.size() - _form.skipped > RequestForm::maxHeaderSize)
                done(V::TooLarge);
            return;
        }
        if (next - _form.skipped > RequestForm::maxHeaderSize)
            return void(done(V::TooLarge));
        _pos = _searchFrom = next;
        if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return isControl(c); }))
            return void(done(V::Bad));
        if (_first)
        {
            // The request line, which Poco checks; a blank start would be
            // read as a folded line by some.
            _first = false;
            if (line.empty() || line[0] == ' ' || line[0] == '\t')
                return void(done(V::Bad));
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
            return void(done(V::Bad));
        const std::string name = line.substr(0, colon);
        const std::string value = Poco::trim(line.substr(colon + 1));
        if (Poco::icompare(name, "Content-Length") == 0)
        {
            ++_lengths;
            _length = value;
        }
        else if (Poco::icompare(name, "Transfer-Encoding") == 0)
        {
            ++_transfers;
            _transfer = value;
        }
        else if (Poco::icompare(name, "Expect") == 0)
            _form.expectsContinue = Poco::icompare(value, "100-continue") == 0;
        else if (Poco::icompare(name, "Authorization") == 0)
        {
            if (_form.authorization.empty())
                _form.authorization = value;
        }
        else if (Poco::icompare(name, "Cookie") == 0)
            _form.cookies += (_form.cookies.empty() ? "" : "; ") + value;
    }
    _form.headerSize = _pos - _form.skipped;

    // A framing the server refuses (two lengths, a length and chunked, a
    // coding but chunked) is answered 400 and the connection closed: its
    // body is left as it is.
    if (_transfers + _lengths > 1 || (_transfers == 1 && Poco::icompare(_transfer, "chunked") != 0) ||
        (_lengths == 1 && !allDigits(_length)))
    {
        _form.unframed = true;
        return void(done(V::Complete));
    }
    if (_lengths == 1)
    {
        _form.bodySize = std::stoull(_length);
        return void(done(V::Complete));
    }
    if (_transfers == 0)
        return void(done(V::Complete));
    _bodyStart = _pos;
    _phase = Phase::Chunks;
}

// A chunked body is checked to its end, trailer and all, up to what the
// server takes; a longer one is answered and the connection closed.
void RequestParser::readChunks(const std::string& bytes)
{
    using V = RequestForm::Verdict;
    for (;;)
    {
        if (!_inChunk)
        {
            if (_pos - _bodyStart > 4 * _maxBodySize + 1024)
            {
                _form.unframed = true;
                return void(done(V::Complete));
            }
            std::string line;
            std::size_t next = 0;
            bool bad = false;
            if (!nextLine(bytes, _pos, _searchFrom, line, next, bad))
            {
                if (bad || bytes.size() - _pos > 1024)
                    done(V::Bad);
                return;
            }
            // A size line longer than one waited for in pieces would be.
            if (next - _pos < 2 || bytes[next - 2] != '\r' || next - 1 - _pos > 1024)
                return void(done(V::Bad));
            // Hex digits, then perhaps an extension after a ';'.
            std::size_t digits = 0;
            while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
                ++digits;
            std::string rest = line.substr(digits);
            Poco::trimLeftInPlace(rest);
            if (digits == 0 || digits > 8 || (!rest.empty() && rest[0] != ';') ||
                std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return isControl(c); }))
                return void(done(V::Bad));
            _chunkSize = std::stoull(line.substr(0, digits), nullptr, 16);
            _pos = _searchFrom = next;
            _inChunk = true;
            _data += _chunkSize;
            if (_data > _maxBodySize)
            {
                _form.unframed = true;
                return void(done(V::Complete));
            }
        }
        if (_chunkSize == 0)
        {
            // No trailer: what a proxy would pass on as one is read by
            // some servers as the next request.
            if (bytes.size() < _pos + 2)
                return;
            if (bytes.compare(_pos, 2, "\r\n") != 0)
                return void(done(V::Bad));
            _form.bodySize = _pos + 2 - _bodyStart;
            return void(done(V::Complete));
        }
        if (bytes.size() < _pos + _chunkSize + 2)
            return;
        if (bytes.compare(_pos + _chunkSize, 2, "\r\n") != 0)
            return void(done(V::Bad));
        _pos = _searchFrom = _pos + _chunkSize + 2;
        _inChunk = false;
    }
}

RequestReader::RequestReader(poco_socket_t descriptor, std::string pending, const RequestForm& form,
                             std::size_t maxBodySize)
    : Poco::Net::StreamSocketImpl(descriptor), _maxBodySize(maxBodySize), _pending(std::move(pending)),
      _left(form.unframed ? std::numeric_limits<std::uint64_t>::max() : form.headerSize + form.bodySize),
      _unframed(form.unframed)
{
    _pending.erase(0, form.skipped);
}

RequestReader::~RequestReader()
{
    // The connection's own socket closes the descriptor.
    reset();
}

bool RequestReader::finish()
{
    const std::uint64_t dropped = std::min<std::uint64_t>(_left, _pending.size());
    _pending.erase(0, static_cast<std::size_t>(dropped));
    _left -= dropped;
    char buffer[4096];
    try
    {
        while (_left > 0)
        {
            if (_unframed || _left > _maxBodySize)
                return false;
            const int n = StreamSocketImpl::receiveBytes(
                buffer, static_cast<int>(std::min<std::uint64_t>(_left, sizeof buffer)));
            if (n <= 0)
                return false;
            _left -= static_cast<std::uint64_t>(n);
        }
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    return true;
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
