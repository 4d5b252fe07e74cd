#pragma once

#include <Poco/Net/HTTPServer.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport
{
// The JPEG without its Huffman table segments, as many webcams send their
// Motion-JPEG frames, relying on the standard tables. Expects a JPEG whose
// segments parse up to the first scan.
std::vector<unsigned char> withoutHuffmanTables(const std::vector<unsigned char>& jpeg);

// A camera on the network for tests: serves the JPEGs, one after the other
// and again from the first, as a Motion-JPEG stream over HTTP on 127.0.0.1,
// ten frames a second, at /stream.mjpg, until it is destroyed, which cuts
// every client off as a camera that goes away would.
class MjpegServer
{
public:
    // Port 0 picks a free port; another reuses one, to come back where a
    // stopped server was. host is a loopback address (127.0.0.x).
    explicit MjpegServer(std::vector<std::vector<unsigned char>> jpegs, unsigned short port = 0,
                         const std::string& host = "127.0.0.1");
    ~MjpegServer();
    MjpegServer(const MjpegServer&) = delete;
    MjpegServer& operator=(const MjpegServer&) = delete;

    unsigned short port() const;
    std::string url() const;

private:
    std::shared_ptr<std::atomic<bool>> _stopping;
    std::string _host;
    std::unique_ptr<Poco::Net::HTTPServer> _server;
};
} // namespace TestSupport
