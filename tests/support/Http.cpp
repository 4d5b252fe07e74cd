/*
 * Gives tests three ways to talk to a local HTTP server: a regular client, a raw socket for
 * handwritten requests, and a reader of endless multipart streams. The first two return an
 * HttpReply. MjpegClient keeps its connection open and collects received bytes in one buffer, from
 * which lines and part bodies are cut in order, so whatever arrives early waits there for the next
 * call.
 */
#include "tests/support/Http.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <sstream>
#include <stdexcept>

namespace TestSupport
{
std::uint16_t freePort()
{
    // Port 0 lets the system choose. The socket closes on return, so the port is free for the
    // caller to bind but not reserved.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& headers, const std::string& body)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    // Set after the caller's headers, so it replaces a Content-Length given there. A POST without
    // a body still says 0, while a GET without one carries no length.
    if (!body.empty() || method == "POST")
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    for (const auto& [name, value] : response)
        reply.headers.add(name, value);
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

Poco::Net::StreamSocket connectFrom(const std::string& from, std::uint16_t port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    // The source address has to be bound before connecting; port 0 leaves the source port to the
    // system.
    if (!from.empty())
        socket.impl()->bind(Poco::Net::SocketAddress(from, 0), false);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(30, 0));
    return socket;
}

HttpReply rawRequest(std::uint16_t port, const std::string& request, const std::string& from)
{
    Poco::Net::StreamSocket socket = connectFrom(from, port);
    // This limits each receive, not the whole answer. A server that keeps the connection open ends
    // the loop below with a timeout, and what came until then is still parsed.
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[4096];
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception&)
    {
        // A reset after the answer: what came is what counts.
    }
    HttpReply reply;
    // From "HTTP/1.1 404 Not Found" the first word goes to version and 404 to status. An empty
    // answer leaves the status at 0.
    std::istringstream in(answer);
    std::string version;
    in >> version >> reply.status;
    const auto end = answer.find("\r\n\r\n");
    if (end != std::string::npos)
    {
        std::istringstream head(answer.substr(0, end));
        std::string line;
        std::getline(head, line);
        // Lines are split at the newline alone; trim removes the carriage return left at the end
        // of the value.
        while (std::getline(head, line))
        {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                reply.headers.add(Poco::trim(line.substr(0, colon)), Poco::trim(line.substr(colon + 1)));
        }
        // Skips the four bytes of the blank line. The body stays as it was sent, so a chunked one
        // still has its chunk sizes.
        reply.body = answer.substr(end + 4);
    }
    return reply;
}

std::string basicAuth(const std::string& user, const std::string& password)
{
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder << user << ':' << password;
    // The encoder holds back an incomplete group of three bytes until it is closed: "a:" comes out
    // as "YTo=" only then.
    encoder.close();
    return "Basic " + encoded.str();
}

std::map<std::string, std::string> sameOriginJson(std::uint16_t port)
{
    return {{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}};
}

MjpegClient::MjpegClient(std::uint16_t port, const std::string& path,
                         const std::map<std::string, std::string>& headers)
    : _socket(Poco::Net::SocketAddress("127.0.0.1", port))
{
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "\r\n";
    _socket.sendBytes(request.data(), static_cast<int>(request.size()));
    // One deadline covers the status line and all headers together, so a server that trickles them
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto statusLine = readLine(deadline);
    if (!statusLine)
        throw std::runtime_error("no answer to " + path);
    // The request is already sent, so its string serves to take the "HTTP/1.1" before the status
    // number.
    std::istringstream(*statusLine) >> request >> _status;
    while (const auto line = readLine(deadline))
    {
        if (line->empty())
            break;
        const auto colon = line->find(':');
        if (colon != std::string::npos)
            _headers.add(Poco::trim(line->substr(0, colon)), Poco::trim(line->substr(colon + 1)));
    }
    const std::string type = _headers.get("Content-Type", "");
    const auto at = type.find("boundary=");
    // 9 is the length of "boundary=": from "multipart/x-mixed-replace;boundary=frame" this keeps
    // "frame".
    if (at != std::string::npos)
        _boundary = type.substr(at + 9);
}

// Appends what one receive brings to the buffer. False means the deadline, the end of the stream
// or a socket error alike; callers treat them all as no more data.
bool MjpegClient::fill(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // A receive timeout of zero would mean no limit, so time that has run out must not reach the
    // socket.
    if (left.count() <= 0)
        return false;
    _socket.setReceiveTimeout(Poco::Timespan(left.count()));
    char buffer[65536];
    try
    {
        const int n = _socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        _buffer.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Takes one line off the front of the buffer, without its line break, receiving more until one is
// complete. An empty string is a blank line; nullopt means that no full line came.
std::optional<std::string> MjpegClient::readLine(std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        const auto end = _buffer.find("\r\n");
        if (end != std::string::npos)
        {
            std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 2);
            return line;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<MjpegClient::Part> MjpegClient::next(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> line;
    // The line break after the previous part's body shows up here as an empty line. After it must
    // come the exact delimiter; the closing one, with two more dashes, ends the stream here.
    do
        line = readLine(deadline);
    while (line && line->empty());
    if (!line || *line != "--" + _boundary)
        return std::nullopt;
    Part part;
    while ((line = readLine(deadline)) && !line->empty())
    {
        const auto colon = line->find(':');
        if (colon != std::string::npos)
            part.headers.add(Poco::trim(line->substr(0, colon)), Poco::trim(line->substr(colon + 1)));
    }
    // The loop ends on the blank line after the headers or on missing data; only the first leaves
    // a value in line.
    if (!line)
        return std::nullopt;
    const std::size_t length = Poco::NumberParser::parseUnsigned(part.headers.get("Content-Length", "0"));
    while (_buffer.size() < length)
    {
        if (!fill(deadline))
            return std::nullopt;
    }
    // Cut by length and not by searching, as JPEG data may contain line breaks. Bytes beyond the
    // length belong to the next part.
    part.body = _buffer.substr(0, length);
    _buffer.erase(0, length);
    return part;
}
} // namespace TestSupport
