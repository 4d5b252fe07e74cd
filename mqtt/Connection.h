#pragma once

#include "mqtt/Settings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace Poco
{
class Logger;
}

namespace Mqtt
{
// One connection to the broker over libmosquitto, driven by one thread that
// calls poll() again and again: every call of this class, and every callback
// of the library, runs on that thread, so nothing here is locked.
//
// The connection is made in the background and made again whenever it is
// lost or refused, after a pause that doubles from one second up to a
// minute and starts again from one second after a success. Each outage is
// logged once, however many attempts it takes, so that a broker away for a
// night does not fill the log.
class Connection
{
public:
    struct Message
    {
        std::string topic;
        std::string payload;  // whole up to maxPayload; else only its first bytes
        std::size_t size = 0; // of the whole payload
        bool retained = false;
    };

    // Commands are a few bytes: a payload above this is kept cut.
    static constexpr std::size_t maxPayload = 4096;
    // What the broker may send us at most (MQTT v5's maximum packet size):
    // larger messages are dropped by the broker and never take our memory,
    // since libmosquitto reads a whole packet before we see it.
    static constexpr std::uint32_t maxPacket = 64 * 1024;
    // Messages kept between two takeMessages(); the rest are dropped and
    // counted.
    static constexpr std::size_t maxMessages = 64;

    // The last will: willPayload, retained, on willTopic when the connection
    // ends without a goodbye (the program is killed or the board unplugged).
    // Throws Poco::IOException when the client cannot be set up (TLS files).
    Connection(const Settings& settings, const std::string& willTopic, const std::string& willPayload,
               Poco::Logger& logger);
    // Ends the connection without a goodbye: call goodbye() first for an
    // orderly end.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends and receives for up to timeout, connecting when it is time to.
    void poll(std::chrono::milliseconds timeout);
    bool connected() const { return _state == State::Connected; }
    // True once after each successful connection: the time to subscribe and
    // publish the whole state again.
    bool takeNewConnection();
    std::vector<Message> takeMessages();
    // Messages dropped because the inbox was full, since the last call.
    std::size_t takeDropped();

    // Dropped while not connected: retained state is published again after
    // the next connection anyway.
    void publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0);
    void subscribe(const std::string& pattern);
    // Publishes the last words (retained) and disconnects, waiting a moment
    // for them to leave.
    void goodbye(const std::string& topic, const std::string& payload);

    // The pause before the next attempt, for tests of the back-off.
    static std::chrono::seconds pauseAfter(int failures);

private:
    enum class State
    {
        Waiting,    // for the time of the next attempt
        Connecting, // the socket is open, the broker has not answered yet
        Connected
    };

    static void onConnect(struct mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
    static void onLog(struct mosquitto*, void* self, int level, const char* text);
    // The library's text for rc, or why TLS failed when it knows.
    std::string reasonFor(int rc) const;

    void attempt();
    // The connection failed or ended: logs it once per outage and waits.
    void failed(const std::string& reason);
    std::string where() const;

    const Settings _settings;
    Poco::Logger& _logger;
    struct mosquitto* _client = nullptr;
    State _state = State::Waiting;
    bool _everAttempted = false;
    int _failures = 0;          // since the last success
    bool _outageLogged = false; // this outage is in the log already
    std::string _refusal;       // the broker's answer to the last attempt, when it refused
    std::string _tlsReason;     // why TLS failed in the last attempt, when it did
    std::chrono::steady_clock::time_point _nextAttempt;
    std::chrono::steady_clock::time_point _connectingSince;
    bool _newConnection = false;
    std::vector<Message> _messages;
    std::size_t _dropped = 0;
    int _takeovers = 0;           // sessions ended for another client with our id, lately
    bool _closedByBroker = false; // the last connection ended by the broker closing it
    std::chrono::steady_clock::time_point _connectedAt;
};
} // namespace Mqtt
