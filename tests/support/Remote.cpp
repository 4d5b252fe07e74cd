/*
 * Runs an rclone WebDAV server as a child process and polls its port to learn when it is up or
 * gone. The port is picked once, at construction, so the configuration file stays right across
 * stop() and start(). Construction returns with the server listening, and destruction stops it.
 */
#include "tests/support/Remote.h"

#include "tests/support/Http.h"

#include <Poco/File.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace TestSupport
{
namespace
{
constexpr const char* rcloneBinary = "/usr/bin/rclone";

bool accepting(std::uint16_t port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(1, 0));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}
} // namespace

Remote::Remote() : _port(freePort())
{
    Poco::File(folder()).createDirectories();
    // The text may still be buffered when start() runs; the server does not need it, as its own
    // configuration is /dev/null.
    std::ofstream config(configFile());
    config << "[cam]\ntype = webdav\nurl = http://127.0.0.1:" << _port << "/\nvendor = other\n";
    start();
}

Remote::~Remote()
{
    stop();
}

void Remote::start()
{
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{rcloneBinary, "serve", "webdav", "--addr",
                                 "127.0.0.1:" + std::to_string(_port), "--config", "/dev/null", folder()},
        _dir.path(), std::map<std::string, std::optional<std::string>>{}, true);
    if (!waitFor([&] { return accepting(_port); }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
        throw std::runtime_error("rclone serve webdav did not listen on port " + std::to_string(_port) +
                                 ": " + _process->err());
}

void Remote::stop()
{
    // Lets the destructor run after an explicit stop().
    if (!_process)
        return;
    // SIGTERM lets the server end by itself; wait() kills it after 30 seconds.
    _process->signal(SIGTERM);
    _process->wait(std::chrono::seconds(30));
    _process.reset();
    // Gone once nothing answers on its port.
    waitFor([&] { return !accepting(_port); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
}
} // namespace TestSupport
