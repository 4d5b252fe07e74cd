#include "mqtt/Connection.h"

#include "mqtt/Messages.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace Mqtt
{
namespace
{
// A broker that accepted the socket but never answers is given up on after
// this long, like one that refused.
constexpr std::chrono::seconds answerTimeout{10};

void initialiseLibrary()
{
    static std::once_flag once;
    // Never cleaned up: other connections may be made as long as the
    // program runs, and the library holds nothing that outlives it.
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's texts end in a full stop ("Connection Refused: not
// authorised."), which would stand before the "; retrying" put after them.
std::string withoutFullStop(std::string text)
{
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return withoutFullStop(mosquitto_strerror(rc));
}
} // namespace

Connection::Connection(const Settings& settings, const std::string& willTopic, const std::string& willPayload,
                       Poco::Logger& logger)
    : _settings(settings), _logger(logger), _nextAttempt(std::chrono::steady_clock::now())
{
    initialiseLibrary();
    _client = mosquitto_new(_settings.clientId.c_str(), true, this);
    if (!_client)
        throw Poco::IOException(std::string(Messages::connectFailed) + where() + ": " + std::strerror(errno));
    mosquitto_int_option(_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(_client, &Connection::onConnect);
    mosquitto_disconnect_callback_set(_client, &Connection::onDisconnect);
    mosquitto_message_callback_set(_client, &Connection::onMessage);
    int rc = mosquitto_will_set(_client, willTopic.c_str(), static_cast<int>(willPayload.size()),
                                willPayload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !_settings.username.empty())
        rc = mosquitto_username_pw_set(_client, _settings.username.c_str(),
                                       _settings.password.empty() ? nullptr : _settings.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && _settings.tls)
        rc = mosquitto_tls_set(_client, _settings.caFile.empty() ? nullptr : _settings.caFile.c_str(),
                               _settings.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                               nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
    {
        const std::string reason = errorText(rc);
        mosquitto_destroy(_client);
        throw Poco::IOException(std::string(Messages::connectFailed) + where() + ": " + reason);
    }
}

Connection::~Connection()
{
    mosquitto_destroy(_client);
}

std::chrono::seconds Connection::pauseAfter(int failures)
{
    const int shift = std::clamp(failures - 1, 0, 6);
    return std::min(std::chrono::seconds(1 << shift), std::chrono::seconds(60));
}

std::string Connection::where() const
{
    return _settings.host + ":" + std::to_string(_settings.port);
}

void Connection::poll(std::chrono::milliseconds timeout)
{
    const auto now = std::chrono::steady_clock::now();
    if (_state == State::Waiting)
    {
        if (now < _nextAttempt)
        {
            // Nothing to read or write: the caller's loop still wants the
            // pause it asked for.
            std::this_thread::sleep_for(
                std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(_nextAttempt - now)));
            return;
        }
        attempt();
        if (_state == State::Waiting)
            return;
    }
    const int rc = mosquitto_loop(_client, static_cast<int>(timeout.count()), 1);
    if (_state == State::Waiting)
        return; // the callbacks saw the end already
    if (rc != MOSQ_ERR_SUCCESS)
        failed(_refusal.empty() ? errorText(rc) : _refusal);
    else if (_state == State::Connecting &&
             std::chrono::steady_clock::now() - _connectingSince > answerTimeout)
        failed("no answer");
}

void Connection::attempt()
{
    _refusal.clear();
    const int rc = _everAttempted ? mosquitto_reconnect_async(_client)
                                  : mosquitto_connect_async(_client, _settings.host.c_str(), _settings.port,
                                                            _settings.keepAlive);
    _everAttempted = true;
    if (rc != MOSQ_ERR_SUCCESS)
    {
        failed(errorText(rc));
        return;
    }
    _state = State::Connecting;
    _connectingSince = std::chrono::steady_clock::now();
}

void Connection::failed(const std::string& reason)
{
    const bool wasConnected = _state == State::Connected;
    _state = State::Waiting;
    mosquitto_disconnect(_client);
    ++_failures;
    _nextAttempt = std::chrono::steady_clock::now() + pauseAfter(_failures);
    if (_outageLogged)
        return;
    _outageLogged = true;
    if (wasConnected)
        _logger.warning(std::string(Messages::lost) + reason + Messages::retrying);
    else if (!_refusal.empty())
        _logger.error(std::string(Messages::refused) + where() + Messages::refusedBecause + _refusal +
                      Messages::retrying);
    else
        _logger.warning(std::string(Messages::connectFailed) + where() + ": " + reason + Messages::retrying);
}

void Connection::onConnect(struct mosquitto*, void* self, int rc)
{
    auto& connection = *static_cast<Connection*>(self);
    if (rc != 0)
    {
        // Refused (a wrong password, say): the library closes the socket
        // and the loop reports it.
        connection._refusal = withoutFullStop(mosquitto_connack_string(rc));
        return;
    }
    connection._state = State::Connected;
    connection._failures = 0;
    connection._outageLogged = false;
    connection._newConnection = true;
    connection._logger.information(std::string(Messages::connected) + connection.where());
}

void Connection::onDisconnect(struct mosquitto*, void* self, int rc)
{
    auto& connection = *static_cast<Connection*>(self);
    if (rc != 0 && connection._state != State::Waiting)
        connection.failed(connection._refusal.empty() ? errorText(rc) : connection._refusal);
}

void Connection::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message)
{
    auto& connection = *static_cast<Connection*>(self);
    connection._messages.push_back(
        {message->topic ? message->topic : "", std::string(static_cast<const char*>(message->payload),
                                                           static_cast<std::size_t>(message->payloadlen))});
}

bool Connection::takeNewConnection()
{
    return std::exchange(_newConnection, false);
}

std::vector<Connection::Message> Connection::takeMessages()
{
    return std::exchange(_messages, {});
}

void Connection::publish(const std::string& topic, const std::string& payload, bool retain, int qos)
{
    if (_state != State::Connected)
        return;
    const int rc = mosquitto_publish(_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        failed(errorText(rc));
}

void Connection::subscribe(const std::string& pattern)
{
    if (_state != State::Connected)
        return;
    const int rc = mosquitto_subscribe(_client, nullptr, pattern.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS)
        failed(errorText(rc));
}

void Connection::goodbye(const std::string& topic, const std::string& payload)
{
    if (_state != State::Connected)
        return;
    int mid = 0;
    if (mosquitto_publish(_client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          true) != MOSQ_ERR_SUCCESS)
        return;
    // A short wait for the broker's acknowledgement, so that the retained
    // "offline" is stored before the socket closes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && mosquitto_want_write(_client))
        if (mosquitto_loop(_client, 50, 1) != MOSQ_ERR_SUCCESS)
            break;
    _state = State::Waiting;
    mosquitto_disconnect(_client);
    mosquitto_loop(_client, 50, 1);
}
} // namespace Mqtt
