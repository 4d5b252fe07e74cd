#pragma once

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <cstdint>
#include <memory>
#include <string>

namespace TestSupport
{
// An rclone remote for one test: Debian's rclone serving a folder of the
// test's own over WebDAV on a free 127.0.0.1 port, and an rclone
// configuration file naming it "cam".
class Remote
{
public:
    Remote();
    ~Remote();
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    // The folder whose files the remote holds.
    std::string folder() const { return _dir / "served"; }
    // The rclone configuration file with the remote "cam".
    std::string configFile() const { return _dir / "rclone.conf"; }
    std::uint16_t port() const { return _port; }

    // The server goes (its files stay) and comes back on the same port.
    void stop();
    void start();

private:
    TempDir _dir;
    std::uint16_t _port;
    std::unique_ptr<ChildProcess> _process;
};
} // namespace TestSupport
