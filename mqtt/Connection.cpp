#include "mqtt/Connection.h"

#include "mqtt/Messages.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
    // Version 5: the broker tells why it ends a session (another client
    // took our id) and honours our maximum packet size.
    mosquitto_int_option(_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(_client, &Connection::onConnect);
    mosquitto_disconnect_v5_callback_set(_client, &Connection::onDisconnect);
    mosquitto_message_callback_set(_client, &Connection::onMessage);
    mosquitto_log_callback_set(_client, &Connection::onLog);
    int rc = mosquitto_will_set(_client, willTopic.c_str(), static_cast<int>(willPayload.size()),
                                willPayload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS)
    {
        // libmosquitto takes CONNECT properties only in its blocking
        // connect, and keeps them for every later (asynchronous) connect.
        // Given a port it refuses, that call stores them and returns before
        // it opens anything.
        mosquitto_property* properties = nullptr;
        rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, maxPacket);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_connect_bind_v5(_client, _settings.host.c_str(), -1, _settings.keepAlive, nullptr,
                                           properties);
        mosquitto_property_free_all(&properties);
        rc = rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
    }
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
    int rc = mosquitto_loop(_client, static_cast<int>(timeout.count()), 1);
    // The library reads about one message a call: what is waiting is read
    // now, up to a full inbox, so that commands that came together are seen
    // together (and a flood of one does not queue ahead of the others).
    while (rc == MOSQ_ERR_SUCCESS && _state == State::Connected && _messages.size() < maxMessages)
    {
        const std::size_t before = _messages.size();
        rc = mosquitto_loop(_client, 0, 1);
        if (_messages.size() == before)
            break;
    }
    if (_state == State::Waiting)
        return; // the callbacks saw the end already
    if (rc != MOSQ_ERR_SUCCESS)
    {
        _closedByBroker = rc == MOSQ_ERR_CONN_LOST && _state == State::Connected;
        failed(_refusal.empty() ? reasonFor(rc) : _refusal);
    }
    else if (_state == State::Connecting &&
             std::chrono::steady_clock::now() - _connectingSince > answerTimeout)
        failed("no answer");
}

void Connection::attempt()
{
    _refusal.clear();
    _tlsReason.clear();
    const int rc = _everAttempted ? mosquitto_reconnect_async(_client)
                                  : mosquitto_connect_async(_client, _settings.host.c_str(), _settings.port,
                                                            _settings.keepAlive);
    _everAttempted = true;
    if (rc != MOSQ_ERR_SUCCESS)
    {
        failed(reasonFor(rc));
        return;
    }
    _state = State::Connecting;
    _connectingSince = std::chrono::steady_clock::now();
}

void Connection::failed(const std::string& reason)
{
    const bool wasConnected = _state == State::Connected;
    const auto now = std::chrono::steady_clock::now();
    _state = State::Waiting;
    mosquitto_disconnect(_client);
    ++_failures;
    if (wasConnected && now - _connectedAt > std::chrono::minutes(10))
        _takeovers = 0;
    // Two clients with one id throw each other out again and again: ours
    // waits longer after each time, up to the longest pause.
    _nextAttempt = now + pauseAfter(std::max(_failures, _closedByBroker ? _takeovers + 1 : 0));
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

void Connection::onConnect(struct mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    auto& connection = *static_cast<Connection*>(self);
    if (rc != 0)
    {
        // Refused (a wrong password, say): the library closes the socket
        // and the loop reports it.
        connection._refusal = withoutFullStop(mosquitto_reason_string(rc));
        return;
    }
    connection._state = State::Connected;
    connection._connectedAt = std::chrono::steady_clock::now();
    // The broker closed our session and took us back at the first attempt:
    // it was not away, and a broker that ends a session without a reason
    // (Debian's mosquitto 2.0 does) does so when another client connects
    // with our id.
    const bool takenOver = std::exchange(connection._closedByBroker, false) && connection._failures <= 1;
    connection._failures = 0;
    connection._outageLogged = false;
    connection._newConnection = true;
    connection._logger.information(std::string(Messages::connected) + connection.where());
    if (takenOver)
    {
        ++connection._takeovers;
        connection._logger.warning(std::string(Messages::takenOver) + connection.where() +
                                   Messages::takenOverLikely);
    }
}

void Connection::onDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*)
{
    auto& connection = *static_cast<Connection*>(self);
    if (rc == MQTT_RC_SESSION_TAKEN_OVER && connection._state != State::Waiting)
    {
        // A broker that says why: logged every time, not once per outage,
        // since someone else holds our client id.
        connection._logger.warning(std::string(Messages::takenOver) + connection.where() +
                                   Messages::takenOverBecause);
        connection._outageLogged = true;
        ++connection._takeovers;
        connection._closedByBroker = true;
        connection.failed("");
        connection._closedByBroker = false;
        return;
    }
    if (rc != 0 && connection._state != State::Waiting)
    {
        connection._closedByBroker = rc == MOSQ_ERR_CONN_LOST && connection._state == State::Connected;
        connection.failed(connection._refusal.empty() ? connection.reasonFor(rc) : connection._refusal);
    }
}

void Connection::onLog(struct mosquitto* client, void* self, int level, const char* text)
{
    auto& connection = *static_cast<Connection*>(self);
    if (level != MOSQ_LOG_ERR || !text || !connection._tlsReason.empty())
        return;
    // libmosquitto reports any TLS failure as "A TLS error occurred". It
    // logs OpenSSL's error while the TLS session still exists: the check of
    // the broker's certificate says why (host name mismatch, unknown
    // authority) better than OpenSSL's "certificate verify failed".
    if (std::strncmp(text, "OpenSSL Error", 13) != 0)
        return;
    if (const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(client)))
    {
        const long verify = SSL_get_verify_result(ssl);
        // libmosquitto checks the host name itself and fails without
        // saying which check failed: the chain was right, the name not.
        if (verify == X509_V_ERR_UNSPECIFIED)
        {
            connection._tlsReason = std::string(Messages::certificateRefused) + Messages::hostNameMismatch +
                                    connection._settings.host + ")";
            return;
        }
        if (verify != X509_V_OK)
        {
            connection._tlsReason =
                std::string(Messages::certificateRefused) + X509_verify_cert_error_string(verify);
            return;
        }
    }
    const char* colon = std::strstr(text, "]: ");
    connection._tlsReason = std::string(Messages::tlsFailed) + (colon ? colon + 3 : text);
}

std::string Connection::reasonFor(int rc) const
{
    return rc == MOSQ_ERR_TLS && !_tlsReason.empty() ? _tlsReason : errorText(rc);
}

void Connection::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message)
{
    auto& connection = *static_cast<Connection*>(self);
    if (connection._messages.size() >= maxMessages)
    {
        ++connection._dropped;
        return;
    }
    Message kept;
    kept.topic = message->topic ? message->topic : "";
    kept.size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    // Cut: a refused payload is logged by its first bytes only.
    kept.payload.assign(static_cast<const char*>(message->payload),
                        std::min(kept.size, kept.size > maxPayload ? std::size_t(64) : maxPayload));
    kept.retained = message->retain;
    connection._messages.push_back(std::move(kept));
}

std::size_t Connection::takeDropped()
{
    return std::exchange(_dropped, 0);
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
