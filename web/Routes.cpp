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
#include <fstream>
#include <sstream>

using Poco::Net::HTTPResponse;

namespace Web
{
Call::Call(Poco::Net::HTTPServerRequest& request_, Poco::Net::HTTPServerResponse& response_,
           std::vector<std::string> params, std::map<std::string, std::string> query, std::size_t bodyLimit,
           const std::atomic<bool>& stopping)
    : request(request_), response(response_), _params(std::move(params)), _query(std::move(query)),
      _bodyLimit(bodyLimit), _stopping(stopping)
{
}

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
    const bool negative = minimum < 0 && !whole.empty() && whole[0] == '-';
    const std::string text = negative ? whole.substr(1) : whole;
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
    if (_body)
        return *_body;
    // Without a length and not chunked a request has no body; reading one
    // would take the next request, or wait for a close that a kept-alive
    // client never sends.
    if (!request.hasContentLength() && !request.getChunkedTransferEncoding())
        return std::string();
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(_bodyLimit))
        throw HttpError(HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, Messages::tooLarge);
    // A chunked body says nothing of its size beforehand: read up to one
    // byte past the limit to know.
    std::string body;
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
    if (value.type() != typeid(Poco::JSON::Object::Ptr))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::notAnObject);
    return value.extract<Poco::JSON::Object::Ptr>();
}

void Call::sendJson(HTTPResponse::HTTPStatus status, const Poco::Dynamic::Var& value)
{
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

void Call::sendFile(const std::string& path, const std::string& contentType)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(contentType);
    response.setContentLength64(size);
    std::ostream& out = response.send();
    Poco::StreamCopier::copyStream64(in, out, 64 * 1024);
}

Poco::Net::StreamSocket& Call::socket()
{
    return static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
}

namespace
{
// Every segment, empty ones included, so that "/a/" and "/a" differ.
std::vector<std::string> segments(const std::string& path)
{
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
    return params;
}
} // namespace Web
