/*
 * Runs a real mosquitto broker as a child process for a test, and an MQTT client that records what
 * it receives. The broker's configuration is written once, in the constructor, so stopping and
 * starting again keeps the port and the users. The client's network work is done by a thread
 * running loop(); messages arrive there through onMessage(), which stores them under a mutex and
 * wakes the waiting tests. The reading methods take that same mutex and hand out copies.
 */
#include "tests/support/Broker.h"

#include "tests/support/Http.h"

#include <Poco/File.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <mosquitto.h>

#include <csignal>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport
{
namespace
{
constexpr const char* mosquittoBinary = "/usr/sbin/mosquitto";
constexpr const char* passwdBinary = "/usr/bin/mosquitto_passwd";

// A refused connection or one that takes over a second counts as not accepting yet, so start() can
// simply ask again.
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

bool Broker::available()
{
    return Poco::File(mosquittoBinary).exists() && Poco::File(passwdBinary).exists();
}

// The port is chosen once and written into the configuration, which is why clients can come back
// to the same port after a restart.
Broker::Broker(std::optional<User> user, std::optional<Tls> tls) : _port(freePort())
{
    std::ofstream config(_dir / "mosquitto.conf");
    config << "listener " << _port << " 127.0.0.1\n"
           << "persistence false\n";
    // These lines have to follow the listener line: mosquitto applies them to the listener named
    // last.
    if (tls)
        config << "certfile " << tls->certFile << "\nkeyfile " << tls->keyFile << "\n";
    // Run as root, the broker would switch to a user of its own that may not
    // read this test's files.
    if (const passwd* me = ::getpwuid(::getuid()))
        config << "user " << me->pw_name << "\n";
    if (user)
    {
        const std::string file = _dir / "passwords";
        // -c creates the file and -b takes the password from the arguments instead of asking for
        // it. The tool has to finish before the broker starts, as the broker reads the file when
        // it starts.
        const ProcessResult made =
            ChildProcess({passwdBinary, "-b", "-c", file, user->name, user->password}, _dir.path(), {}, true)
                .wait(std::chrono::seconds(60));
        if (made.status != 0)
            throw std::runtime_error("mosquitto_passwd failed: " + made.err);
        ::chmod(file.c_str(), 0600);
        config << "allow_anonymous false\npassword_file " << file << "\n";
    }
    else
        config << "allow_anonymous true\n";
    // Flushes the configuration to disk before the broker reads it.
    config.close();
    start();
}

Broker::~Broker()
{
    stop();
}

// Returns once the port accepts connections, asking every 50 milliseconds for up to 30 seconds. A
// broker still running must be stopped first, as both would want the same port.
void Broker::start()
{
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{mosquittoBinary, "-c", _dir / "mosquitto.conf"}, _dir.path(),
        std::map<std::string, std::optional<std::string>>{}, true);
    if (!waitFor([&] { return accepting(_port); }, std::chrono::seconds(30), std::chrono::milliseconds(50)))
        throw std::runtime_error("mosquitto did not start: " + _process->err());
}

// Does nothing when no broker runs, so the destructor can follow a stop() made by the test.
void Broker::stop()
{
    if (!_process)
        return;
    _process->signal(SIGTERM);
    _process->wait(std::chrono::seconds(30));
    _process.reset();
}

Subscriber::Subscriber(std::uint16_t port, const std::string& pattern, std::optional<Broker::User> user)
{
    mosquitto_lib_init();
    // Without a client id the library makes one up, which it allows just with a clean session, the
    // true here. The last argument comes back as self in onMessage().
    _client = mosquitto_new(nullptr, true, this);
    if (!_client)
        throw std::runtime_error("mosquitto_new failed");
    // Tells the library that several threads use the client: loop() runs in one while publish() is
    // called from the test's.
    mosquitto_threaded_set(_client, true);
    mosquitto_message_callback_set(_client, &Subscriber::onMessage);
    if (user)
        mosquitto_username_pw_set(_client, user->name.c_str(), user->password.c_str());
    // Success means that the requests were sent or queued; the broker's answers are read later, in
    // loop().
    if (mosquitto_connect(_client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(_client, nullptr, pattern.c_str(), 1) != MOSQ_ERR_SUCCESS)
    {
        // A constructor that throws gets no destructor call, so the client is freed here.
        mosquitto_destroy(_client);
        throw std::runtime_error("the test's MQTT client could not connect to port " + std::to_string(port));
    }
    _loop = std::thread([this] { loop(); });
}

void Subscriber::loop()
{
    while (!_stopping)
    {
        // Waits at most 100 milliseconds for traffic, so that a stop is noticed soon. _stopping is
        // looked at again after an error, so that a client being stopped does not reconnect.
        if (mosquitto_loop(_client, 100, 1) != MOSQ_ERR_SUCCESS && !_stopping)
        {
            // Keeps the thread from spinning while the broker is down. A reconnect that fails is
            // tried again, as the next mosquitto_loop fails too.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            mosquitto_reconnect(_client);
        }
    }
}

Subscriber::~Subscriber()
{
    _stopping = true;
    // The thread has to be gone before the client is destroyed, since loop() uses it until it
    // returns.
    _loop.join();
    mosquitto_disconnect(_client);
    mosquitto_destroy(_client);
}

// Called by the library from within mosquitto_loop. The message is the library's and is gone after
// the return, so topic and payload are copied; the payload goes by its length, as it need not end
// in a zero byte.
void Subscriber::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message)
{
    auto& subscriber = *static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> lock(subscriber._mutex);
    subscriber._messages.push_back({message->topic,
                                    std::string(static_cast<const char*>(message->payload),
                                                static_cast<std::size_t>(message->payloadlen)),
                                    message->retain});
    subscriber._changed.notify_all();
}

std::vector<Subscriber::Message> Subscriber::messages() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
}

std::vector<Subscriber::Message> Subscriber::messages(const std::string& topic) const
{
    std::vector<Message> found;
    // Filters a copy, so the mutex is held just while copying.
    for (const Message& message : messages())
        if (message.topic == topic)
            found.push_back(message);
    return found;
}

std::optional<Subscriber::Message> Subscriber::last(const std::string& topic) const
{
    const std::vector<Message> found = messages(topic);
    if (found.empty())
        return std::nullopt;
    return found.back();
}

// Messages that came before the call count as well. The condition runs with _mutex held, so it
// must not call messages() or last(), which would lock it again. Returns false when the time runs
// out.
bool Subscriber::waitFor(const std::string& topic, const std::function<bool(const Message&)>& condition,
                         std::chrono::milliseconds timeout, std::size_t from) const
{
    std::unique_lock<std::mutex> lock(_mutex);
    std::size_t seen = from;
    return _changed.wait_for(lock, timeout,
                             [&]
                             {
                                 // seen keeps its place between wakeups: with from = 2 and five
                                 // messages stored, indexes 2 to 4 are tested, and the next wakeup
                                 // begins at 5.
                                 for (; seen < _messages.size(); ++seen)
                                     if (_messages[seen].topic == topic && condition(_messages[seen]))
                                         return true;
                                 return false;
                             });
}

bool Subscriber::waitFor(const std::string& topic, const std::string& payload,
                         std::chrono::milliseconds timeout) const
{
    return waitFor(
        topic, [&](const Message& message) { return message.payload == payload; }, timeout);
}

void Subscriber::publish(const std::string& topic, const std::string& payload, bool retain)
{
    mosquitto_publish(_client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                      retain);
}
} // namespace TestSupport
