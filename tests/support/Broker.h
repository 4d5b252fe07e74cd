#pragma once

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace TestSupport
{
// Debian's mosquitto broker, started for one test on a free 127.0.0.1 port
// with a configuration of its own (no persistence, no system service), and
// with a password file when a user is given.
class Broker
{
public:
    struct User
    {
        std::string name;
        std::string password;
    };

    // A TLS listener instead of a plain one.
    struct Tls
    {
        std::string certFile;
        std::string keyFile;
    };

    explicit Broker(std::optional<User> user = std::nullopt, std::optional<Tls> tls = std::nullopt);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    static bool available();
    std::uint16_t port() const { return _port; }
    // Stops the broker (its clients see the connection drop) and starts it
    // again on the same port.
    void stop();
    void start();

private:
    TempDir _dir;
    std::uint16_t _port;
    std::unique_ptr<ChildProcess> _process;
};

// An MQTT client of the test's own, which records every message it gets.
class Subscriber
{
public:
    struct Message
    {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    // Subscribes to pattern once connected; throws when it cannot connect.
    Subscriber(std::uint16_t port, const std::string& pattern = "#",
               std::optional<Broker::User> user = std::nullopt);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Message> messages() const;
    std::vector<Message> messages(const std::string& topic) const;
    // The last message on topic, if any.
    std::optional<Message> last(const std::string& topic) const;
    // Waits until a message on topic satisfies the condition, looking at
    // the messages from the from-th on (of all topics, counted from 0).
    bool waitFor(const std::string& topic, const std::function<bool(const Message&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60), std::size_t from = 0) const;
    // Waits for a message on topic with exactly this payload.
    bool waitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

private:
    static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);

    void loop();

    struct mosquitto* _client = nullptr;
    // The client runs in a thread of ours rather than libmosquitto's, which
    // stops its thread with pthread_cancel: a thread cancelled inside the
    // uninstrumented library ends with the thread sanitizer's ignores still on.
    std::atomic<bool> _stopping{false};
    std::thread _loop;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<Message> _messages;
};
} // namespace TestSupport
