/*
 * Opens an HTTP connection and cuts the multipart body that comes over it into single parts.
 * open() calls ask() once per address until an answer is no redirect; ask() sends the request,
 * checks the response header and leaves body bytes that came along in the buffer. read() then goes
 * from boundary line to part headers to part body. The receives all go through fill(), which may
 * move or reallocate the buffer, so pointers into it are fetched anew afterwards and positions are
 * kept relative to _begin.
 */
#include "camera/MjpegStream.h"

#include "camera/Camera.h"
#include "camera/Messages.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace Camera
{
namespace
{
// Receives are at least this large; a 720p frame takes a few.
constexpr std::size_t receiveSize = 64 * 1024;
// A response header, a part's header line or boundary line longer than this
// is no camera's.
constexpr std::size_t maxHeader = 64 * 1024;
constexpr std::size_t maxLine = 8 * 1024;
constexpr int maxPartHeaders = 64;

// Makes boundaries comparable whether or not the dashes were written: "--frame" and "frame" both
// give "frame". Text of dashes alone gives an empty string.
std::string withoutDashes(const std::string& text)
{
    const std::size_t first = text.find_first_not_of('-');
    return first == std::string::npos ? std::string() : Poco::trim(text.substr(first));
}

// Content-Length as whole decimal digits, and no more than a part may be.
bool partLength(const std::string& value, std::size_t& length)
{
    const std::string digits = Poco::trim(value);
    // Nine digits are at most 999999999, which fits an unsigned long, so stoul() cannot throw.
    // Signs fail the digit test, so "-5" is refused rather than wrapped round.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return false;
    length = std::stoul(digits);
    return length <= MjpegStream::maxPart;
}
} // namespace

MjpegStream::MjpegStream(const Poco::Net::StreamSocket& socket, std::chrono::milliseconds timeout)
    : _socket(socket), _timeout(timeout), _buffer(4 * receiveSize)
{
}

bool MjpegStream::handles(const std::string& url)
{
    return Poco::icompare(url.substr(0, 7), "http://") == 0;
}

std::unique_ptr<MjpegStream> MjpegStream::open(const std::string& url, std::chrono::milliseconds timeout,
                                               bool followRedirects, std::string* location)
{
    // The deadline is set once, outside the loop, so that a chain of redirects does not get fresh
    // time for each header.
    const auto deadline = Clock::now() + timeout;
    std::string current = url;
    for (int redirects = 0;; ++redirects)
    {
        std::string redirect;
        auto stream = ask(current, timeout, deadline, redirect);
        // An empty redirect covers a stream, an unsuitable answer and a redirect without a
        // Location; the last two return nullptr, with location still set.
        if (redirect.empty())
        {
            if (location)
                *location = current;
            return stream;
        }
        // Checked after the answer: requests run with redirects 0 to 5, so the sixth redirect is
        // the one that throws.
        if (redirects == maxRedirects)
            throw Poco::ApplicationException(Messages::cameraNotOpened, Messages::tooManyRedirects);
        Poco::URI next;
        Poco::URI base;
        try
        {
            base = Poco::URI(current);
            next = Poco::URI(base, redirect);
        }
        catch (const Poco::SyntaxException&)
        {
            throw Poco::ApplicationException(Messages::cameraNotOpened, Messages::badRedirect);
        }
        // Ports are left out of the comparison, so a redirect from cam:80 to cam:8080 stays on the
        // same host.
        const bool sameHost = Poco::icompare(next.getHost(), base.getHost()) == 0;
        if (!sameHost && !followRedirects)
            throw Poco::ApplicationException(Messages::cameraNotOpened, Messages::redirectRefused +
                                                                            shown(next.toString()) +
                                                                            Messages::redirectAllowedBy);
        // The camera's login goes along to the camera, not to another host.
        if (sameHost && next.getUserInfo().empty())
            next.setUserInfo(base.getUserInfo());
        // The login travels inside the address; the next ask() takes it out of there again.
        current = next.toString();
        // Another scheme (https) is for the general reader, which is handed
        // this address and so has no redirect of this one left to follow.
        if (!handles(current))
        {
            if (location)
                *location = current;
            return nullptr;
        }
    }
}

std::unique_ptr<MjpegStream> MjpegStream::ask(const std::string& url, std::chrono::milliseconds timeout,
                                              Clock::time_point deadline, std::string& redirect)
{
    redirect.clear();
    std::unique_ptr<MjpegStream> stream;
    try
    {
        const Poco::URI uri(url);
        if (Poco::icompare(uri.getScheme(), "http") != 0 || uri.getHost().empty())
            return nullptr;
        Poco::Net::StreamSocket socket;
        const Poco::Timespan limit(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
        socket.connect(Poco::Net::SocketAddress(uri.getHost(), uri.getPort()), limit);
        socket.setReceiveTimeout(limit);
        socket.setSendTimeout(limit);
        stream.reset(new MjpegStream(socket, timeout));

        const std::string path = uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost(), uri.getPort());
        request.set("User-Agent", "lumivex");
        request.set("Accept", "*/*");
        request.set("Connection", "close");
        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty())
        {
            // Only the first colon separates, so a password may hold colons: "user:a:b" gives the
            // password "a:b". Without a colon the whole text is the user name.
            const std::size_t colon = userInfo.find(':');
            Poco::Net::HTTPBasicCredentials(userInfo.substr(0, colon), colon == std::string::npos
                                                                           ? std::string()
                                                                           : userInfo.substr(colon + 1))
                .authenticate(request);
        }
        std::ostringstream text;
        request.write(text);
        const std::string bytes = text.str();
        // sendBytes() may take only part of the bytes, so the rest is offered again.
        for (std::size_t sent = 0; sent < bytes.size();)
        {
            const int n = stream->_socket.sendBytes(bytes.data() + sent, int(bytes.size() - sent));
            if (n <= 0)
                throw Poco::ApplicationException(Messages::cameraNotOpened);
            sent += std::size_t(n);
        }
    }
    catch (const Poco::SyntaxException&)
    {
        // Must come before the handler for Poco::Exception, its base class: a url that does not
        // parse gives nullptr, while a failed connection throws.
        return nullptr;
    }
    catch (const Poco::Exception&)
    {
        throw Poco::ApplicationException(Messages::cameraNotOpened);
    }

    // The header, up to its empty line, with whatever of the body came with it.
    std::size_t headerEnd = 0;
    static const char endOfHeader[] = "\r\n\r\n";
    while (true)
    {
        const auto* begin = reinterpret_cast<const char*>(stream->_buffer.data());
        // _begin is still 0 here, so fill() does not shift the header and it stays at the start of
        // the buffer.
        const auto* found = std::search(begin, begin + stream->_end, endOfHeader, endOfHeader + 4);
        if (found != begin + stream->_end)
        {
            headerEnd = std::size_t(found - begin) + 4;
            break;
        }
        if (stream->_end > maxHeader)
            return nullptr;
        // A peer that closes or stalls before the header is whole throws; a whole header of the
        // wrong kind returns nullptr further down.
        if (!stream->fill(deadline))
            throw Poco::ApplicationException(Messages::cameraNotOpened);
    }
    try
    {
        const std::string text(reinterpret_cast<const char*>(stream->_buffer.data()), headerEnd);
        // The status is read here: Poco keeps any number as its enumeration
        // of statuses, which holds only the known ones.
        std::istringstream statusLine(text.substr(0, text.find('\n')));
        std::string version, status;
        statusLine >> version >> status;
        if (version.rfind("HTTP/", 0) != 0)
            return nullptr;
        const bool redirected =
            status == "301" || status == "302" || status == "303" || status == "307" || status == "308";
        if (status != "200" && !redirected)
            return nullptr;
        Poco::Net::HTTPResponse response;
        std::istringstream header(text);
        response.read(header);
        if (redirected)
        {
            redirect = Poco::trim(response.get("Location", ""));
            return nullptr;
        }
        // Chunk sizes would stand between the bytes of the parts, and read() takes the body as it
        // comes.
        if (response.has("Transfer-Encoding"))
            return nullptr;
        const Poco::Net::MediaType type(response.getContentType());
        if (!type.matches("multipart", "x-mixed-replace"))
            return nullptr;
        // Without the parameter _boundary stays empty, and isBoundary() accepts the first line
        // that starts with "--" and has more after it.
        if (type.hasParameter("boundary"))
            stream->_boundary = withoutDashes(type.getParameter("boundary"));
    }
    catch (const Poco::Exception&)
    {
        return nullptr;
    }
    // Body bytes received along with the header are the first that read() sees.
    stream->_begin = headerEnd;
    return stream;
}

bool MjpegStream::fill(Clock::time_point deadline)
{
    // The deadline is looked at only before a receive; the wait within one is bounded by the
    // socket's receive timeout.
    if (Clock::now() >= deadline)
        return false;
    if (_buffer.size() - _end < receiveSize)
    {
        // What is left unread is usually the start of the next part: moving
        // it costs little.
        if (_begin > 0)
        {
            std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
            _end -= _begin;
            _begin = 0;
        }
        // Grows only if moving did not free enough. With 200000 unread bytes in 262144, 62144 are
        // free, less than 65536, so the buffer doubles to 524288.
        if (_buffer.size() - _end < receiveSize)
            _buffer.resize(std::max(_buffer.size() * 2, _end + receiveSize));
    }
    try
    {
        const int n = _socket.receiveBytes(_buffer.data() + _end, int(_buffer.size() - _end));
        if (n <= 0)
            return false;
        _end += std::size_t(n);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    return true;
}

bool MjpegStream::readLine(std::string& line, Clock::time_point deadline)
{
    // Bytes already searched are not searched again after a fill().
    std::size_t searched = _begin;
    while (true)
    {
        const auto* begin = _buffer.data();
        const auto* newline =
            static_cast<const unsigned char*>(std::memchr(begin + searched, '\n', _end - searched));
        if (newline)
        {
            std::size_t length = std::size_t(newline - begin) - _begin;
            // Taken before the CR is dropped from length. For "ab\r\n" length is 3 and next is
            // _begin + 4; the line is then cut to 2.
            const std::size_t next = _begin + length + 1;
            if (length > 0 && begin[_begin + length - 1] == '\r')
                --length;
            line.assign(reinterpret_cast<const char*>(begin) + _begin, length);
            _begin = next;
            return true;
        }
        if (_end - _begin > maxLine)
        {
            // No line of a part's header: what came is passed over, and the
            // next read looks for a boundary after it.
            _begin = _end;
            return false;
        }
        searched = _end;
        const std::size_t offset = searched - _begin;
        // On failure _begin has not passed the partial line, so its bytes stay unread.
        if (!fill(deadline))
            return false;
        // fill() may have moved the unread bytes to the front.
        searched = _begin + offset;
    }
}

bool MjpegStream::isBoundary(const std::string& line) const
{
    // Once a boundary has been seen, only the very same line counts; substr(1) drops the newline
    // that _marker starts with.
    if (!_marker.empty())
        return line == _marker.substr(1);
    if (line.size() < 3 || line.compare(0, 2, "--") != 0)
        return false;
    return _boundary.empty() || withoutDashes(line) == _boundary;
}

bool MjpegStream::read(std::vector<unsigned char>& jpeg)
{
    const auto deadline = Clock::now() + _timeout;
    std::string line;
    // Up to the boundary line: what a part leaves after its length (the
    // CR LF before the boundary, a camera's padding) is passed over, and
    // after a part that broke its framing, the rest of it.
    std::size_t skipped = 0;
    while (true)
    {
        if (!readLine(line, deadline))
            return false;
        if (isBoundary(line))
            break;
        // The closing boundary ends the stream.
        if (!_marker.empty() && line == _marker.substr(1) + "--")
            return false;
        // The 1 stands for the newline that readLine() removed, so empty lines count towards the
        // limit too.
        skipped += line.size() + 1;
        if (skipped > maxPart)
            return false;
    }
    // The leading newline makes the search in an unsized part match only at the start of a line.
    if (_marker.empty())
        _marker = "\n" + line;

    std::size_t length = 0;
    bool sized = false;
    for (int headers = 0;; ++headers)
    {
        // headers runs from 0 to 64, which allows 64 header lines and the empty line that ends
        // them.
        if (headers > maxPartHeaders || !readLine(line, deadline))
            return false;
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            Poco::icompare(Poco::trim(line.substr(0, colon)), "Content-Length") == 0)
        {
            // A bad length fails the read instead of falling back to the boundary search; the next
            // read() looks for a boundary from here on.
            if (!partLength(line.substr(colon + 1), length))
                return false;
            // Needed because a length of 0 is valid and gives an empty jpeg, whereas no length at
            // all means searching for the marker.
            sized = true;
        }
    }

    if (sized)
    {
        while (_end - _begin < length)
        {
            if (!fill(deadline))
                return false;
        }
        // The buffer's address is taken only now, since fill() may have reallocated it.
        jpeg.assign(_buffer.data() + _begin, _buffer.data() + _begin + length);
        _begin += length;
        return true;
    }

    // No length: the part ends where the next boundary line starts.
    std::size_t searched = _begin;
    while (true)
    {
        const auto* begin = _buffer.data();
        const auto* found = std::search(begin + searched, begin + _end, _marker.begin(), _marker.end());
        if (found != begin + _end)
        {
            // found is at the newline before the boundary. With _begin 10 and "JJ\r\n--frame",
            // found is at 13, end drops to 12 and the jpeg is 2 bytes. _begin becomes 14, so the
            // next read() starts on the boundary line.
            std::size_t end = std::size_t(found - begin);
            if (end > _begin && begin[end - 1] == '\r')
                --end;
            jpeg.assign(begin + _begin, begin + end);
            _begin = std::size_t(found - begin) + 1;
            return true;
        }
        if (_end - _begin > maxPart)
            return false;
        // The marker may straddle what came and what comes.
        const std::size_t offset = std::max(_begin, _end - std::min(_end, _marker.size())) - _begin;
        if (!fill(deadline))
            return false;
        // Only the last _marker.size() old bytes are searched again: with a marker of 8 and 1000
        // unread bytes, the search resumes at offset 992.
        searched = _begin + offset;
    }
}
} // namespace Camera
