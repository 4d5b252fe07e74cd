#pragma once

#include <cstdint>
#include <string>

namespace Mqtt
{
// The broker connection and what is published, resolved by the application
// from the mqtt.* settings.
struct Settings
{
    std::string host; // empty: no MQTT at all
    std::uint16_t port = 1883;
    std::string username;
    std::string password;
    bool tls = false;
    std::string caFile;   // with tls; empty: the system's certificates
    std::string clientId; // lumivex-<host name> unless set
    std::string topic;    // every topic starts with it: lumivex/<host name> unless set
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    bool commands = false; // <topic>/set/... carried out
    std::string publicUrl; // the web interface as the hub reaches it, ending in "/"; empty: unknown
    int keepAlive = 60;    // seconds

    bool enabled() const { return !host.empty(); }
};
} // namespace Mqtt
