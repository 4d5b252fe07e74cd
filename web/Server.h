#pragma once

#include "web/Guard.h"
#include "web/Routes.h"
#include "web/Settings.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Poco
{
class Logger;
}

namespace Web
{
// Poco's HTTP server over a table of routes, with what every request goes
// through first: the form of its raw header (web/RequestReader), the
// framing of its body, the host name it was sent to (and its target's, in
// absolute form), the
// login, the decoding of its address (a broken one is a 400, never a
// crash), the method, the same-origin check of changes, and the limits on
// connections (in all, from one address, and streams apart), request size
// and the time to send a request.
class Server
{
public:
    static constexpr std::size_t maxBodySize = 64 * 1024;

    // Listens and starts serving. Throws a Poco::Net::NetException (or
    // Poco::IOException) naming the reason when the address cannot be bound.
    Server(const Settings& settings, std::vector<Route> routes, Poco::Logger& logger);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops listening, ends every open connection and waits for the
    // handlers. Handlers of long answers see stopping().
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:8080/"
    std::string url() const;

    class Connections;
    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    Poco::ThreadPool _pool;
    std::unique_ptr<Poco::Net::TCPServer> _server;
    std::thread _reaper; // ends connections past their deadline
    std::string _host;
    std::uint16_t _port = 0;
    bool _stopped = false;
};
} // namespace Web
