#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Web
{
// A failure that is the client's to hear about: the status and a message
// for the response's body.
class HttpError : public std::runtime_error
{
public:
    HttpError(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message)
        : std::runtime_error(message), _status(status)
    {
    }
    Poco::Net::HTTPResponse::HTTPStatus status() const { return _status; }

private:
    Poco::Net::HTTPResponse::HTTPStatus _status;
};

// One request on its way through a handler: the request, the response, the
// parts of the path that the route's "*" segments matched, and the query.
class Call
{
public:
    Call(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
         std::vector<std::string> params, std::map<std::string, std::string> query, std::size_t bodyLimit,
         const std::atomic<bool>& stopping);

    Poco::Net::HTTPServerRequest& request;
    Poco::Net::HTTPServerResponse& response;

    const std::string& param(std::size_t index) const { return _params.at(index); }
    std::string query(const std::string& name, const std::string& otherwise = "") const;
    bool hasQuery(const std::string& name) const { return _query.count(name) > 0; }
    // A whole number from the query, or otherwise; HttpError 400 for text
    // that is not one or out of [minimum, maximum].
    int queryNumber(const std::string& name, int otherwise, int minimum, int maximum) const;

    // The request's body; HttpError 413 past the server's limit.
    std::string body();
    // The body as the server read it before the handler ran.
    void keepBody(std::string body) { _body = std::move(body); }
    // The body as a JSON object; HttpError 400 when it is not one.
    Poco::JSON::Object::Ptr jsonBody();

    void sendJson(Poco::Net::HTTPResponse::HTTPStatus status, const Poco::Dynamic::Var& value);
    void sendError(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& message);
    void sendBytes(const std::string& contentType, const void* data, std::size_t size);
    // A file of the program's own; HttpError 404 when it went meanwhile.
    void sendFile(const std::string& path, const std::string& contentType);

    // The server is stopping: long answers (streams) end.
    bool stopping() const { return _stopping.load(); }
    // The connection, for the limits of long answers.
    Poco::Net::StreamSocket& socket();

private:
    std::vector<std::string> _params;
    std::map<std::string, std::string> _query;
    std::size_t _bodyLimit;
    std::optional<std::string> _body;
    const std::atomic<bool>& _stopping;
};

using Handler = std::function<void(Call&)>;

// One row of the route table. A pattern is a path whose "*" segments match
// any one segment of the request's (decoded) path, e.g. "/videos/*".
struct Route
{
    std::string method;
    std::string pattern;
    Handler handler;
    // A long answer (a live view, a video playing), which takes a stream's
    // place instead of the page's.
    bool stream = false;
};

// Reads in, in steps, to its end or until more than limit bytes were read
// (limit + 1 at the most), appending what it read to kept when given; returns
// how many bytes were read.
std::size_t readUpTo(std::istream& in, std::size_t limit, std::string* kept);

// The segments that pattern's "*" took from path, or nothing when path does
// not match.
std::optional<std::vector<std::string>> matchRoute(const std::string& pattern, const std::string& path);
} // namespace Web
