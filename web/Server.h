#pragma once

#include "web/Guard.h"
#include "web/Routes.h"
#include "web/Settings.h"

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
// An HTTP server over a table of routes, for a board that must stay
// reachable by its owner with hostile devices on the network.
//
// One thread waits on every open connection (epoll) and reads each request
// there, with the form of its raw header checked (web/RequestReader) and
// its body read whole; only then does a worker thread take it, and hand the
// connection back when it is answered. So a connection that sends nothing,
// or sends slowly, costs a few hundred bytes and no thread. Workers go to
// the owner's requests first (Guard::vouches), and a share of them only to
// those; the others are taken in turn by address, with at most so many at
// once from one. When the connections or the bytes waiting in them reach
// their bound, the oldest waiting connection of the address that holds the
// most is closed to make room.
//
// Poco then reads each request and every request goes through: the
// framing of its body, the host name it was sent to (and its target's, in
// absolute form), the login, the decoding of its address (a broken one is
// a 400, never a crash), the method and the same-origin check of changes.
class Server
{
public:
    static constexpr std::size_t maxBodySize = 64 * 1024;
    // Bytes read and waiting in connections, in all, at most.
    static constexpr std::size_t maxBuffered = 8 * 1024 * 1024;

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
    // Connections that can be open at once, as the limit on open files
    // allows.
    int maxConnections() const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    std::thread _loop;
    std::string _host;
    std::uint16_t _port = 0;
    bool _stopped = false;
};
} // namespace Web
