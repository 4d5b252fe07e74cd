/*
 * Gives route handlers their view of one HTTP request and the ways to answer it, and matches
 * decoded paths against route patterns. The server calls matchRoute on each row of its table,
 * builds a Call from the segments it returns, and reads the body before the handler runs. Input
 * that breaks a rule ends in an HttpError, which the server turns into a JSON answer as long as
 * nothing was sent. So the methods here do their checks before the first byte of a response goes
 * out. readUpTo bounds reading for Call::body and for the server when it drops what a handler left
 * unread.
 */
#include "web/Routes.h"

#include "web/Messages.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

using Poco::Net::HTTPResponse;

namespace Web
{
// Request, response and the stopping flag are held by reference, so they must outlive the Call;
// the parameters and the query are its own.
Call::Call(Poco::Net::HTTPServerRequest& request_, Poco::Net::HTTPServerResponse& response_,
           std::vector<std::string> params, std::map<std::string, std::string> query, std::size_t bodyLimit,
           const std::atomic<bool>& stopping)
    : request(request_), response(response_), _params(std::move(params)), _query(std::move(query)),
      _bodyLimit(bodyLimit), _stopping(stopping)
{
}

// A name given with an empty value, as in "?a=", yields the empty text and not otherwise; that
// stands for a missing name alone.
std::string Call::query(const std::string& name, const std::string& otherwise) const
{
    const auto found = _query.find(name);
    return found == _query.end() ? otherwise : found->second;
}

int Call::queryNumber(const std::string& name, int otherwise, int minimum, int maximum) const
{
    const auto found = _query.find(name);
    if (found == _query.end())
        return otherwise;
    // Digits alone, after a minus where the number may be below 0: no
    // plus, blank or fraction that a number parser would let through.
    const std::string& whole = found->second;
    // With a minimum of 0 the minus stays in the text and fails the digit check, so "-5" and even
    // "-0" are refused; with a minimum of -10, "-5" becomes "5" and then -5.
    const bool negative = minimum < 0 && !whole.empty() && whole[0] == '-';
    const std::string text = negative ? whole.substr(1) : whole;
    // At most nine digits: 999999999 fits an int, so std::stoi below cannot overflow. Leading
    // zeros count towards the nine.
    const bool digits =
        !text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    const int value = digits ? (negative ? -std::stoi(text) : std::stoi(text)) : 0;
    if (!digits || value < minimum || value > maximum)
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, std::string(Messages::badRequest) + ": " + name);
    return value;
}

std::string Call::body()
{
    // A body stored by keepBody can be asked for repeatedly. One read further down is not stored,
    // and its stream can be read once.
    if (_body)
        return *_body;
    // Without a length and not chunked a request has no body; reading one
    // would take the next request, or wait for a close that a kept-alive
    // client never sends.
    if (!request.hasContentLength() && !request.getChunkedTransferEncoding())
        return std::string();
    // A declared length is refused before a byte is read.
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(_bodyLimit))
        throw HttpError(HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, Messages::tooLarge);
    // A chunked body says nothing of its size beforehand: read up to one
    // byte past the limit to know.
    std::string body;
    // With a limit of 10, a chunked body of 50 bytes stops at 11 and is refused, while one of
    // exactly 10 passes.
    if (readUpTo(request.stream(), _bodyLimit, &body) > _bodyLimit)
        throw HttpError(HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, Messages::tooLarge);
    return body;
}

Poco::JSON::Object::Ptr Call::jsonBody()
{
    const std::string text = body();
    Poco::Dynamic::Var value;
    try
    {
        value = Poco::JSON::Parser().parse(text);
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badJson + exc.message());
    }
    // The parser accepts other JSON too: "[1]" parses, but holds an array and is refused here,
    // before extract would throw on the wrong type.
    if (value.type() != typeid(Poco::JSON::Object::Ptr))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::notAnObject);
    return value.extract<Poco::JSON::Object::Ptr>();
}

void Call::sendJson(HTTPResponse::HTTPStatus status, const Poco::Dynamic::Var& value)
{
    // Written out in full first: a value that fails to stringify leaves the response unsent, so an
    // error can still be answered, and sendBuffer gets the exact length.
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text);
    const std::string body = text.str();
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.set("Cache-Control", "no-store");
    response.sendBuffer(body.data(), body.size());
}

void Call::sendError(HTTPResponse::HTTPStatus status, const std::string& message)
{
    Poco::JSON::Object object;
    object.set("error", message);
    sendJson(status, object);
}

void Call::sendBytes(const std::string& contentType, const void* data, std::size_t size)
{
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(contentType);
    response.sendBuffer(data, size);
}

namespace
{
// The one span of "bytes=first-last", "bytes=first-" or "bytes=-suffix" in
// a file of size bytes, as [first, last]; nothing for a form not read
// here (several spans, other units), which gets the whole file. last
// below first: a span outside the file.
std::optional<std::pair<std::int64_t, std::int64_t>> byteRange(const std::string& header, std::int64_t size)
{
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string span = header.substr(prefix.size());
    const std::size_t dash = span.find('-');
    if (dash == std::string::npos || span.find(',') != std::string::npos)
        return std::nullopt;
    const auto number = [](const std::string& text) -> std::optional<std::int64_t>
    {
        // Eighteen digits fit in 64 bits, so std::stoll cannot overflow. A sign or blank fails
        // too, which makes "1-2-3" a form not read.
        if (text.empty() || text.size() > 18 ||
            !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoll(text);
    };
    const std::string head = span.substr(0, dash);
    const std::string tail = span.substr(dash + 1);
    if (head.empty())
    {
        const auto suffix = number(tail);
        if (!suffix)
            return std::nullopt;
        if (*suffix == 0)
            return std::make_pair(std::int64_t(0), std::int64_t(-1));
        // The last bytes of the file: "-200" of 1000 gives [800, 999], and "-5000" gives all of
        // it. For an empty file this is [0, -1], which is outside.
        return std::make_pair(std::max<std::int64_t>(0, size - *suffix), size - 1);
    }
    const auto first = number(head);
    const auto last =
        tail.empty() ? std::optional<std::int64_t>(std::max<std::int64_t>(size - 1, 0)) : number(tail);
    if (!first || !last)
        return std::nullopt;
    // Checked before the order of the two ends: "1000-" of 1000 bytes has last 999, and would
    // otherwise pass for a malformed span and get the whole file instead of a 416.
    if (*first >= size)
        return std::make_pair(std::int64_t(0), std::int64_t(-1));
    if (*last < *first)
        return std::nullopt;
    // An end past the file is cut: "900-5000" of 1000 gives [900, 999].
    return std::make_pair(*first, std::min(*last, size - 1));
}
} // namespace

void Call::sendFile(const std::string& path, const std::string& contentType)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    // A phone seeks in a film, and resumes a download, by asking for a span.
    response.set("Accept-Ranges", "bytes");
    std::int64_t first = 0;
    std::int64_t length = size;
    if (request.has("Range"))
    {
        if (const auto range = byteRange(request.get("Range"), size))
        {
            if (range->second < range->first)
            {
                // The header stays on the response when the thrown error is answered, and tells
                // the client the real size.
                response.set("Content-Range", "bytes */" + std::to_string(size));
                throw HttpError(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE, Messages::badRange);
            }
            first = range->first;
            // Both ends are included, hence the 1: [800, 999] is 200 bytes.
            length = range->second - range->first + 1;
            response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(range->second) + "/" + std::to_string(size));
            in.seekg(first);
        }
        else
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
    }
    else
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(contentType);
    response.setContentLength64(length);
    // The header goes out here, so status, type and length must be set by now, and a later failure
    // can no longer become an error answer.
    std::ostream& out = response.send();
    std::vector<char> buffer(64 * 1024);
    for (std::int64_t left = length; left > 0 && in && out;)
    {
        // Bounded by what is left, so that a span ends at its last byte and not at the end of the
        // file. A short read still counts by gcount.
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, buffer.size())));
        if (in.gcount() <= 0)
            break;
        out.write(buffer.data(), in.gcount());
        left -= in.gcount();
    }
}

Poco::Net::StreamSocket& Call::socket()
{
    // The cast holds only for a request made as HTTPServerRequestImpl, as the server's are.
    return static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
}

namespace
{
// Every segment, empty ones included, so that "/a/" and "/a" differ.
std::vector<std::string> segments(const std::string& path)
{
    // Starts with one empty segment, so "/videos/5" gives "", "videos", "5", and "/" gives two
    // empty ones.
    std::vector<std::string> result(1);
    for (const char c : path)
    {
        if (c == '/')
            result.emplace_back();
        else
            result.back() += c;
    }
    return result;
}
} // namespace

std::size_t readUpTo(std::istream& in, std::size_t limit, std::string* kept)
{
    // In steps, so that a small body takes little memory.
    char buffer[4096];
    std::size_t total = 0;
    while (total <= limit)
    {
        // The loop's condition keeps this at 1 or more. With a limit of 5000 the reads are at most
        // 4096 and then 905, 5001 in all; the extra byte tells the caller that the limit was
        // passed, and is appended to kept as well.
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit + 1 - total)));
        if (in.gcount() <= 0)
            break;
        total += static_cast<std::size_t>(in.gcount());
        if (kept)
            kept->append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return total;
}

std::optional<std::vector<std::string>> matchRoute(const std::string& pattern, const std::string& path)
{
    const std::vector<std::string> want = segments(pattern);
    const std::vector<std::string> have = segments(path);
    if (want.size() != have.size())
        return std::nullopt;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < want.size(); ++i)
    {
        if (want[i] == "*" && !have[i].empty())
            params.push_back(have[i]);
        else if (want[i] != have[i])
            return std::nullopt;
    }
    // In the order of the pattern, as Call::param counts them. A pattern without "*" gives an
    // empty list, which is still a match, unlike nullopt.
    return params;
}
} // namespace Web
