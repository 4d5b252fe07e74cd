#include "web/Server.h"

#include "web/Messages.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/URI.h>

#include <mutex>

using Poco::Net::HTTPResponse;

namespace Web
{
namespace
{
// Time a client has to send its request, and an idle kept-alive connection
// is kept.
const Poco::Timespan requestTimeout(10, 0);
const Poco::Timespan keepAliveTimeout(5, 0);
// A write to a client that does not read blocks at most this long.
const Poco::Timespan sendTimeout(10, 0);
} // namespace

bool Settings::isLoopback(const std::string& address)
{
    Poco::Net::IPAddress ip;
    return Poco::Net::IPAddress::tryParse(address, ip) && ip.isLoopback();
}

// What the connections and the handlers share with the server: it outlives
// both, since a connection may still be closing when the server goes.
struct Server::Shared
{
    Shared(const Settings& settings, std::vector<Route> routes_, Poco::Logger& logger_)
        : routes(std::move(routes_)), guard(settings.user, settings.password), logger(logger_),
          maxClients(settings.maxClients)
    {
    }

    const std::vector<Route> routes;
    Guard guard;
    Poco::Logger& logger;
    const int maxClients;
    std::atomic<bool> stopping{false};

    // The open connections, so that stopping can end them.
    std::mutex mutex;
    std::vector<Poco::Net::StreamSocket> sockets;
};

namespace
{
void sendPlain(Call& call, HTTPResponse::HTTPStatus status, const std::string& message)
{
    if (!call.response.sent())
        call.sendError(status, message);
}

// What a handler left unread of a request's body would be read as the next
// request on a kept-alive connection: it is read and dropped, and a
// connection whose body is larger than the server takes, or cannot be read,
// is closed after the answer instead. A connection that closes anyway is
// not read.
void discardBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!response.getKeepAlive() || (!request.hasContentLength() && !request.getChunkedTransferEncoding()))
        return;
    try
    {
        std::istream& in = request.stream();
        if (readUpTo(in, Server::maxBodySize, nullptr) > Server::maxBodySize || in.bad())
            response.setKeepAlive(false);
    }
    catch (const Poco::Exception&)
    {
        response.setKeepAlive(false);
    }
}

bool speaksHttp1(const Poco::Net::HTTPRequest& request)
{
    return request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0 ||
           request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1;
}

void forget(Server::Shared& shared, const Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (auto it = shared.sockets.begin(); it != shared.sockets.end(); ++it)
    {
        if (it->impl() == socket.impl())
        {
            shared.sockets.erase(it);
            return;
        }
    }
}

class Dispatch : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Dispatch(Server::Shared& shared) : _shared(shared) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        response.set("X-Content-Type-Options", "nosniff");
        response.set("X-Frame-Options", "DENY");
        response.set("Referrer-Policy", "no-referrer");
        response.set("Content-Security-Policy", "default-src 'self'; img-src 'self' data:");
        Call error(request, response, {}, {}, 0, _shared.stopping);
        try
        {
            if (!speaksHttp1(request))
                throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badVersion);
            // A body too large to be read is answered, then the connection closed.
            if (request.hasContentLength() &&
                request.getContentLength64() > static_cast<Poco::Int64>(Server::maxBodySize))
                response.setKeepAlive(false);
            if (admit(request, error))
                dispatch(request, response);
        }
        catch (const HttpError& exc)
        {
            sendPlain(error, exc.status(), exc.what());
        }
        catch (const Poco::Exception& exc)
        {
            _shared.logger.error(Messages::requestFailed + request.getURI() + ": " + exc.displayText());
            sendPlain(error, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, Messages::internalError);
        }
        catch (const std::exception& exc)
        {
            _shared.logger.error(Messages::requestFailed + request.getURI() + ": " + exc.what());
            sendPlain(error, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, Messages::internalError);
        }
        discardBody(request, response);
    }

private:
    // The login; false when the request was answered.
    bool admit(Poco::Net::HTTPServerRequest& request, Call& call)
    {
        const std::string peer = request.clientAddress().host().toString();
        switch (_shared.guard.check(peer, request.get("Authorization", "")))
        {
        case Guard::Verdict::Allowed:
            return true;
        case Guard::Verdict::LockedOut:
            call.response.set("Retry-After", "60");
            call.sendError(HTTPResponse::HTTP_TOO_MANY_REQUESTS, Messages::tooManyFailures);
            return false;
        case Guard::Verdict::Wrong:
            _shared.logger.warning(Messages::loginRefused + peer);
            break;
        case Guard::Verdict::Missing:
            break;
        }
        call.response.set("WWW-Authenticate", "Basic realm=\"Lumivex\", charset=\"UTF-8\"");
        call.sendError(HTTPResponse::HTTP_UNAUTHORIZED, Messages::loginRequired);
        return false;
    }

    void dispatch(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    {
        std::string path;
        std::map<std::string, std::string> query;
        try
        {
            const Poco::URI uri(request.getURI());
            path = uri.getPath();
            for (const auto& [name, value] : uri.getQueryParameters())
                query[name] = value;
        }
        catch (const Poco::SyntaxException& exc)
        {
            throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badUri + exc.message());
        }
        // The form that many existing camera clients ask for.
        if (path == "/" && query.count("action"))
            path = "/?action=" + query["action"];

        bool pathKnown = false;
        std::string allowed;
        for (const Route& route : _shared.routes)
        {
            auto params = matchRoute(route.pattern, path);
            if (!params)
                continue;
            pathKnown = true;
            if (route.method != request.getMethod())
            {
                allowed += (allowed.empty() ? "" : ", ") + route.method;
                continue;
            }
            if ((route.method == "POST" || route.method == "DELETE") && !Guard::sameOrigin(request))
                throw HttpError(HTTPResponse::HTTP_FORBIDDEN, Messages::crossSite);
            Call call(request, response, std::move(*params), std::move(query), Server::maxBodySize,
                      _shared.stopping);
            route.handler(call);
            return;
        }
        if (!pathKnown)
            throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
        response.set("Allow", allowed);
        throw HttpError(HTTPResponse::HTTP_METHOD_NOT_ALLOWED, Messages::methodNotAllowed);
    }

    Server::Shared& _shared;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HandlerFactory(std::shared_ptr<Server::Shared> shared) : _shared(std::move(shared)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        // Poco takes any word for the version and answers in it, with a
        // "100 Continue" too, sent before the handler runs. A request in
        // another version is answered in HTTP/1.1, without "100 Continue"
        // (only sent while the status is 200), and the handler refuses it.
        if (!speaksHttp1(request))
        {
            request.response().setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
            request.response().setKeepAlive(false);
            request.response().setStatus(HTTPResponse::HTTP_BAD_REQUEST);
        }
        return new Dispatch(*_shared);
    }

private:
    std::shared_ptr<Server::Shared> _shared;
};

// An HTTP connection that the server knows of while it is open: the factory
// counts it in before it is made.
class Connection : public Poco::Net::HTTPServerConnection
{
public:
    Connection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               Poco::Net::HTTPRequestHandlerFactory::Ptr factory, std::shared_ptr<Server::Shared> shared)
        : HTTPServerConnection(socket, params, factory), _shared(std::move(shared))
    {
    }

    ~Connection() override
    {
        // Before the socket closes, so that stop() never shuts down a
        // descriptor that has been reused.
        forget(*_shared, socket());
    }

private:
    std::shared_ptr<Server::Shared> _shared;
};

// Answers a connection beyond the limit at once, instead of letting it wait
// for a place that a live view may hold for hours.
class Refusal : public Poco::Net::TCPServerConnection
{
public:
    using TCPServerConnection::TCPServerConnection;

    void run() override
    {
        try
        {
            const std::string body = std::string("{\"error\":\"") + Messages::tooManyClients + "\"}";
            const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " +
                                      std::to_string(body.size()) +
                                      "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
            socket().setSendTimeout(Poco::Timespan(1, 0));
            socket().setReceiveTimeout(Poco::Timespan(0, 200000));
            socket().sendBytes(reply.data(), static_cast<int>(reply.size()));
            socket().shutdownSend();
            // Reads what the client sent, so that closing does not reset the
            // connection before the client has read the answer.
            char buffer[4096];
            for (int i = 0; i < 16 && socket().receiveBytes(buffer, sizeof buffer) > 0; ++i)
            {
            }
        }
        catch (const Poco::Exception&)
        {
        }
    }
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    ConnectionFactory(std::shared_ptr<Server::Shared> shared, Poco::Net::HTTPServerParams::Ptr params)
        : _shared(shared), _params(params), _handlers(new HandlerFactory(shared))
    {
    }

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        Poco::Net::StreamSocket connection(socket);
        {
            std::lock_guard<std::mutex> lock(_shared->mutex);
            if (static_cast<int>(_shared->sockets.size()) >= _shared->maxClients)
                return new Refusal(socket);
            _shared->sockets.push_back(connection);
        }
        try
        {
            // An answer goes out in several writes (its header, its body, a
            // stream's parts); waiting to fill a packet would hold each back
            // for the client's delayed acknowledgement.
            connection.setNoDelay(true);
            connection.setReceiveTimeout(requestTimeout);
            connection.setSendTimeout(sendTimeout);
            return new Connection(connection, _params, _handlers, _shared);
        }
        catch (...)
        {
            forget(*_shared, connection);
            throw;
        }
    }

private:
    std::shared_ptr<Server::Shared> _shared;
    Poco::Net::HTTPServerParams::Ptr _params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr _handlers;
};
} // namespace

Server::Server(const Settings& settings, std::vector<Route> routes, Poco::Logger& logger)
    : _shared(std::make_shared<Shared>(settings, std::move(routes), logger)),
      // Room for the refusals beyond the limit besides the connections.
      _pool(1, settings.maxClients + 4)
{
    const Poco::Net::SocketAddress address(settings.address, static_cast<Poco::UInt16>(settings.port));
    Poco::Net::ServerSocket socket;
    // Never SO_REUSEPORT: no other program may share the port.
    socket.bind(address, true, false);
    socket.listen(64);

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(settings.maxClients + 4);
    params->setMaxQueued(64);
    params->setTimeout(requestTimeout);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(keepAliveTimeout);
    params->setMaxKeepAliveRequests(100);
    _server =
        std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(_shared, params), _pool, socket, params);
    _host = address.family() == Poco::Net::SocketAddress::IPv6 ? "[" + address.host().toString() + "]"
                                                               : address.host().toString();
    _port = _server->port();
    _server->start();
}

Server::~Server()
{
    stop();
}

void Server::stop()
{
    if (_stopped)
        return;
    _stopped = true;
    _shared->stopping = true;
    _server->stop();
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        for (Poco::Net::StreamSocket& socket : _shared->sockets)
        {
            try
            {
                socket.shutdown();
            }
            catch (const Poco::Exception&)
            {
            }
        }
    }
    _pool.joinAll();
    // Closes the listening socket: nothing waits in its backlog.
    _server.reset();
}

std::uint16_t Server::port() const
{
    return _port;
}

std::string Server::url() const
{
    return "http://" + _host + ":" + std::to_string(port()) + "/";
}
} // namespace Web
