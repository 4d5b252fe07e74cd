/*
 * Plays a network camera with Poco's HTTP server. For each request the factory makes a
 * StreamHandler, which writes frames in a loop on a server thread until the client leaves, its
 * limit is reached or the server stops. The handlers share one read-only list of frames and one
 * stop flag with the server. withoutHuffmanTables() stands apart and prepares frames for such a
 * list.
 */
#include "tests/support/MjpegServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <thread>

namespace TestSupport
{
namespace
{
using Frames = std::shared_ptr<const std::vector<std::vector<unsigned char>>>;

class StreamHandler : public Poco::Net::HTTPRequestHandler
{
public:
    StreamHandler(Frames frames, std::shared_ptr<std::atomic<bool>> stopping)
        : _frames(std::move(frames)), _stopping(std::move(stopping))
    {
    }

    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // The parts go out without chunk sizes between them, and the end of the body is the end of
        // the connection.
        response.setChunkedTransferEncoding(false);
        response.setContentType("multipart/x-mixed-replace;boundary=frame");
        response.set("Connection", "close");
        std::ostream& out = response.send();
        // Bounded: a client that stays longer than a few minutes is a test
        // that went wrong.
        for (std::size_t i = 0; i < 3000 && !*_stopping && out.good(); ++i)
        {
            // Starts over after the last frame: with three JPEGs, i = 4 sends the second. The list
            // must not be empty.
            const auto& jpeg = (*_frames)[i % _frames->size()];
            out << "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " << jpeg.size() << "\r\n\r\n";
            out.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
            // Flushing sends each frame at once instead of when the buffer fills, and lets the
            // loop condition notice a client that has gone.
            out << "\r\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    Frames _frames;
    // Shared ownership keeps the flag valid for a handler still running, whatever happens to the
    // server object.
    std::shared_ptr<std::atomic<bool>> _stopping;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Factory(Frames frames, std::shared_ptr<std::atomic<bool>> stopping)
        : _frames(std::move(frames)), _stopping(std::move(stopping))
    {
    }
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The server deletes the handler after the request. Only the pointers are copied, not the
        // frames.
        return new StreamHandler(_frames, _stopping);
    }

private:
    Frames _frames;
    std::shared_ptr<std::atomic<bool>> _stopping;
};
} // namespace

std::vector<unsigned char> withoutHuffmanTables(const std::vector<unsigned char>& jpeg)
{
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA)
    {
        // The length field is big-endian and counts its own two bytes but not the marker's: 01 A2
        // is 418, so the segment takes 420 bytes.
        const std::size_t length = 2 + ((std::size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3]);
        // 0xC4 marks a Huffman table segment; it is skipped and every other segment copied whole.
        if (jpeg[pos + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + long(pos), jpeg.begin() + long(pos + length));
        pos += length;
    }
    // The loop stopped at the start of scan, 0xDA. Compressed data follows it, which cannot be
    // walked by segments, so the rest is copied unchanged.
    out.insert(out.end(), jpeg.begin() + long(pos), jpeg.end());
    return out;
}

MjpegServer::MjpegServer(std::vector<std::vector<unsigned char>> jpegs, unsigned short port,
                         const std::string& host)
    : _stopping(std::make_shared<std::atomic<bool>>(false)), _host(host)
{
    Poco::Net::ServerSocket socket;
    // Address reuse lets a new server take the port although old connections on it are still
    // winding down.
    socket.bind(Poco::Net::SocketAddress(host, port), true);
    socket.listen();
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    params->setKeepAlive(false);
    // The server takes ownership of the factory and the parameters, hence the plain new for both.
    _server = std::make_unique<Poco::Net::HTTPServer>(
        new Factory(std::make_shared<const std::vector<std::vector<unsigned char>>>(std::move(jpegs)),
                    _stopping),
        socket, params);
    _server->start();
}

// The flag comes first so that handlers leave their loop at the next check, at most about a
// frame's pause away; stopAll(true) then also aborts the open connections.
MjpegServer::~MjpegServer()
{
    *_stopping = true;
    _server->stopAll(true);
}

unsigned short MjpegServer::port() const
{
    // Asked of the server, so that a port of 0 is answered with the one really bound.
    return _server->port();
}

std::string MjpegServer::url() const
{
    return "http://" + _host + ":" + std::to_string(port()) + "/stream.mjpg";
}
} // namespace TestSupport
