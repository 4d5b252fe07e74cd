#pragma once

#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport
{
// Everything here talks to 127.0.0.1 only.

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

struct HttpReply
{
    int status = 0;
    std::string body;
    Poco::Net::NameValueCollection headers;
};

// A request through Poco's HTTP client; the body is sent when not empty.
HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

// A connection to 127.0.0.1 from the loopback address from (127.0.0.2, ...;
// "" for any).
Poco::Net::StreamSocket connectFrom(const std::string& from, std::uint16_t port);

// A request sent as the bytes given (for requests no client would make),
// from the loopback address from ("" for any); the answer read until the
// server closes the connection.
HttpReply rawRequest(std::uint16_t port, const std::string& request, const std::string& from = "");

// The "Authorization" value for HTTP Basic authentication.
std::string basicAuth(const std::string& user, const std::string& password);

// Headers of a change sent as the page sends it.
std::map<std::string, std::string> sameOriginJson(std::uint16_t port);

// A client of a multipart/x-mixed-replace stream that takes it apart into
// its parts.
class MjpegClient
{
public:
    struct Part
    {
        Poco::Net::NameValueCollection headers;
        std::string body;
    };

    // Connects and reads the response's header; status() is its status.
    MjpegClient(std::uint16_t port, const std::string& path,
                const std::map<std::string, std::string>& headers = {});

    int status() const { return _status; }
    const Poco::Net::NameValueCollection& headers() const { return _headers; }
    // The next part, or nothing at the end of the stream or after the timeout.
    std::optional<Part> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);

    Poco::Net::StreamSocket _socket;
    std::string _buffer;
    int _status = 0;
    Poco::Net::NameValueCollection _headers;
    std::string _boundary;
};
} // namespace TestSupport
