#pragma once

#include <string>

namespace Web
{
// How the web interface listens, as checked by the application.
struct Settings
{
    bool enabled = true;
    std::string address = "127.0.0.1";
    int port = 8080; // 0 picks a free one
    std::string user = "lumivex";
    std::string password; // empty: no login, and only a loopback address
    int maxClients = 16;  // connections at once
    int streamFps = 10;   // live view frames a second at most

    // 127.0.0.0/8 and ::1.
    static bool isLoopback(const std::string& address);
};
} // namespace Web
