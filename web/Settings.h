#pragma once

#include <string>
#include <vector>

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
    // Signs the login cookies, so that they outlive a restart (empty: a
    // random key for this run).
    std::string cookieKey;
    std::vector<std::string> tokens; // SHA-256 digests of the API tokens
    // Connections at once for the page and the API; live views and videos
    // playing have as many places again of their own, so that they never
    // take the page's.
    int maxClients = 16;
    int maxClientsPerAddress = 8;
    // Connections open at once, idle ones included; they cost no thread.
    int maxConnections = 4096;
    int requestTimeout = 10;        // seconds to send a request's header, and its body
    std::vector<std::string> hosts; // names besides the server's own: "name" or "name:port"
    int streamFps = 10;             // live view frames a second at most
    bool streamBand = false;        // the live view dated; otherwise the camera's own JPEG

    // 127.0.0.0/8 and ::1.
    static bool isLoopback(const std::string& address);
};
} // namespace Web
