#include "web/Server.h"

#include "web/Messages.h"
#include "web/RequestReader.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cctype>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

using Poco::Net::HTTPResponse;

namespace Web
{
namespace
{
// An idle kept-alive connection is kept this long.
const Poco::Timespan keepAliveTimeout(5, 0);
// A write to a client that does not read blocks at most this long.
const Poco::Timespan sendTimeout(10, 0);
// Host names refused that are logged, each once.
constexpr std::size_t maxLoggedHosts = 64;
} // namespace

bool Settings::isLoopback(const std::string& address)
{
    Poco::Net::IPAddress ip;
    return Poco::Net::IPAddress::tryParse(address, ip) && ip.isLoopback();
}

namespace
{
// An open connection as the server counts it.
struct Slot
{
    Poco::Net::StreamSocket socket;
    std::string address;
    bool stream = false;
    // When the connection is ended unless disarmed first (0: never).
    Poco::Timestamp deadline{0};
    bool ended = false;
};
} // namespace

// What the connections and the handlers share with the server: it outlives
// both, since a connection may still be closing when the server goes.
struct Server::Shared
{
    Shared(const Settings& settings, std::vector<Route> routes_, Poco::Logger& logger_, std::uint16_t port)
        : routes(std::move(routes_)),
          guard(settings.user, settings.password, settings.cookieKey, settings.tokens),
          hosts(settings.hosts, port), logger(logger_), maxClients(settings.maxClients),
          maxStreams(settings.maxClients), maxPerAddress(settings.maxClientsPerAddress),
          requestTimeout(static_cast<Poco::Timestamp::TimeDiff>(settings.requestTimeout) * 1000000)
    {
    }

    const std::vector<Route> routes;
    Guard guard;
    const Hosts hosts;
    Poco::Logger& logger;
    const int maxClients;
    const int maxStreams;
    const int maxPerAddress;
    const Poco::Timestamp::TimeDiff requestTimeout;
    std::atomic<bool> stopping{false};

    // The open connections, so that stopping and the deadlines can end them.
    std::mutex mutex;
    std::condition_variable wake;
    std::list<Slot> slots;
    int pages = 0;
    int streams = 0;
    std::map<std::string, int> perAddress;
    std::set<std::string> loggedHosts;
    Poco::Timestamp lastThrottleLog{0};
    Poco::Timestamp lastTokenLog{0};
    bool reaperIdle = false; // waits for a deadline to be set

    // Called with the mutex held.
    void wakeIdleReaper()
    {
        if (reaperIdle)
        {
            reaperIdle = false;
            wake.notify_all();
        }
    }

    using SlotRef = std::list<Slot>::iterator;

    // A place for a new connection from address, or nothing when there is
    // none.
    std::optional<SlotRef> admit(const Poco::Net::StreamSocket& socket, const std::string& address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int& fromAddress = perAddress[address];
        if (pages >= maxClients || fromAddress >= maxPerAddress)
        {
            if (fromAddress == 0)
                perAddress.erase(address);
            return std::nullopt;
        }
        ++pages;
        ++fromAddress;
        Slot slot;
        slot.socket = socket;
        slot.address = address;
        slot.deadline = Poco::Timestamp() + requestTimeout;
        wakeIdleReaper();
        return slots.insert(slots.end(), slot);
    }

    // Called before the socket closes, so that nothing shuts down a
    // descriptor that has been reused.
    void release(SlotRef slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        --(slot->stream ? streams : pages);
        auto found = perAddress.find(slot->address);
        if (found != perAddress.end() && --found->second <= 0)
            perAddress.erase(found);
        slots.erase(slot);
    }

    // The connection moves to the streams' places; false when all are taken.
    bool becomeStream(SlotRef slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (slot->stream)
            return true;
        if (streams >= maxStreams)
            return false;
        slot->stream = true;
        ++streams;
        --pages;
        return true;
    }

    void arm(SlotRef slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        slot->deadline = Poco::Timestamp() + requestTimeout;
        wakeIdleReaper();
    }

    void disarm(SlotRef slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        slot->deadline = 0;
    }

    // Ends the connections past their deadline: shutting a socket down
    // wakes a read that waits on it.
    // It sleeps until the earliest deadline, or, with none, until one is
    // set: a live view that runs for hours wakes nobody here.
    void reap()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping)
        {
            const Poco::Timestamp now;
            Poco::Timestamp earliest = 0;
            for (Slot& slot : slots)
            {
                if (slot.ended || slot.deadline == 0)
                    continue;
                if (slot.deadline > now)
                {
                    if (earliest == 0 || slot.deadline < earliest)
                        earliest = slot.deadline;
                    continue;
                }
                slot.ended = true;
                try
                {
                    slot.socket.shutdown();
                }
                catch (const Poco::Exception&)
                {
                }
            }
            reaperIdle = earliest == 0;
            if (reaperIdle)
                wake.wait(lock);
            else
                // Deadlines set meanwhile are later than this one: they all
                // have the same length.
                wake.wait_for(lock, std::chrono::microseconds(earliest - now));
        }
    }

    // Logins refused unchecked are logged at most once a window: an attack
    // from everywhere must not fill the log.
    bool logOnce(Poco::Timestamp& last)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Poco::Timestamp now;
        if (last != 0 && now - last < Guard::window)
            return false;
        last = now;
        return true;
    }

    bool full(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = perAddress.find(address);
        return found != perAddress.end() && found->second >= maxPerAddress;
    }

    // A host name refused is logged once, and only so many of them.
    void logRefusedHost(const std::string& host)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (loggedHosts.size() >= maxLoggedHosts || !loggedHosts.insert(host).second)
                return;
        }
        std::string printable;
        for (const char c : host.substr(0, 100))
            printable += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
        logger.warning(Messages::unknownHost + printable);
    }
};

namespace
{
using SlotRef = Server::Shared::SlotRef;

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

std::vector<std::string> valuesOf(const Poco::Net::HTTPRequest& request, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& [key, value] : request)
        if (Poco::icompare(key, name) == 0)
            values.push_back(value);
    return values;
}

// The body's length is said once, plainly, in one way: a request that a
// proxy in front could read as another length is one to smuggle a second
// request in.
bool framedClearly(const Poco::Net::HTTPRequest& request)
{
    const auto lengths = valuesOf(request, Poco::Net::HTTPMessage::CONTENT_LENGTH);
    const auto transfers = valuesOf(request, Poco::Net::HTTPMessage::TRANSFER_ENCODING);
    if (lengths.size() + transfers.size() > 1)
        return false;
    if (!transfers.empty())
        return Poco::icompare(transfers[0], Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING) == 0;
    if (!lengths.empty())
    {
        const std::string& length = lengths[0];
        if (length.empty() || length.size() > 18)
            return false;
        for (const char c : length)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
    }
    return true;
}

bool hasBody(const Poco::Net::HTTPRequest& request)
{
    return request.getChunkedTransferEncoding() ||
           (request.hasContentLength() && request.getContentLength64() > 0);
}

class Dispatch
{
public:
    Dispatch(Server::Shared& shared, SlotRef slot) : _shared(shared), _slot(slot) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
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
            if (!framedClearly(request))
            {
                response.setKeepAlive(false);
                throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badFraming);
            }
            // A body too large to be read is answered, then the connection closed.
            if (request.hasContentLength() &&
                request.getContentLength64() > static_cast<Poco::Int64>(Server::maxBodySize))
                response.setKeepAlive(false);
            if (knownHost(request) && admit(request, error))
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
    std::string local(const Poco::Net::HTTPServerRequest& request) const
    {
        return request.serverAddress().host().toString();
    }

    // The host name the request was sent to is one of this server's, so that
    // a site whose name was made to lead here gets nothing; false when the
    // request was answered. HTTP/1.0 clients send it too (every browser
    // and tool of this century), so a request without one is refused in
    // either version: otherwise leaving it out would pass the check.
    bool knownHost(Poco::Net::HTTPServerRequest& request)
    {
        const auto hosts = valuesOf(request, Poco::Net::HTTPRequest::HOST);
        if (hosts.size() != 1)
            throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::missingHost);
        checkHost(hosts[0], request);
        // A target in absolute form ("GET http://name/ HTTP/1.1") names the
        // host that counts (RFC 9112 3.2.2): it is checked as well.
        const std::string& target = request.getURI();
        if (target.empty() || target[0] == '/' || target == "*")
            return true;
        const std::size_t scheme = target.find("://");
        const std::string name = scheme == std::string::npos ? std::string() : target.substr(0, scheme);
        if (Poco::icompare(name, "http") != 0 && Poco::icompare(name, "https") != 0)
            throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badTarget);
        const std::string authority =
            target.substr(scheme + 3, target.find_first_of("/?#", scheme + 3) - (scheme + 3));
        if (authority.find('@') != std::string::npos)
            throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badTarget);
        checkHost(authority, request);
        return true;
    }

    void checkHost(const std::string& host, Poco::Net::HTTPServerRequest& request)
    {
        if (_shared.hosts.allows(host, local(request)))
            return;
        _shared.logRefusedHost(host);
        throw HttpError(HTTPResponse::HTTP_MISDIRECTED_REQUEST, Messages::misdirected);
    }

    // The login; false when the request was answered.
    bool admit(Poco::Net::HTTPServerRequest& request, Call& call)
    {
        const std::string peer = request.clientAddress().host().toString();
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        std::string issued;
        switch (_shared.guard.check(request.get("Authorization", ""), cookies.get(Guard::cookieName, ""),
                                    peer, &issued))
        {
        case Guard::Verdict::Allowed:
            if (!issued.empty())
                call.response.set("Set-Cookie", std::string(Guard::cookieName) + "=" + issued +
                                                    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
            return true;
        case Guard::Verdict::Throttled:
            if (_shared.logOnce(_shared.lastThrottleLog))
                _shared.logger.warning(Messages::throttled + peer);
            call.response.set("Retry-After", "60");
            call.sendError(HTTPResponse::HTTP_TOO_MANY_REQUESTS, Messages::tooManyFailures);
            return false;
        case Guard::Verdict::Wrong:
            _shared.logger.warning(Messages::loginRefused + peer);
            break;
        case Guard::Verdict::UnknownToken:
            // Not a guess (tokens cannot be guessed), so not counted; but
            // not limited either, so logged once a window.
            if (_shared.logOnce(_shared.lastTokenLog))
                _shared.logger.warning(Messages::unknownToken + peer);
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

        // HEAD is GET without the body, which Poco's response leaves out.
        const std::string method =
            request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD ? "GET" : request.getMethod();
        bool pathKnown = false;
        std::string allowed;
        for (const Route& route : _shared.routes)
        {
            auto params = matchRoute(route.pattern, path);
            if (!params)
                continue;
            pathKnown = true;
            if (route.method != method)
            {
                allowed +=
                    (allowed.empty() ? "" : ", ") + route.method + (route.method == "GET" ? ", HEAD" : "");
                continue;
            }
            if ((route.method == "POST" || route.method == "DELETE") &&
                !_shared.hosts.sameOrigin(request, local(request)))
                throw HttpError(HTTPResponse::HTTP_FORBIDDEN, Messages::crossSite);
            if (route.stream && !_shared.becomeStream(_slot))
            {
                response.set("Retry-After", "5");
                throw HttpError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, Messages::tooManyStreams);
            }
            Call call(request, response, std::move(*params), std::move(query), Server::maxBodySize,
                      _shared.stopping);
            // The body is read within the request's deadline; the handler
            // then takes what time its work takes.
            if (hasBody(request))
                call.keepBody(call.body());
            _shared.disarm(_slot);
            if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK)
                response.sendContinue();
            route.handler(call);
            return;
        }
        if (!pathKnown)
            throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
        response.set("Allow", allowed);
        throw HttpError(HTTPResponse::HTTP_METHOD_NOT_ALLOWED, Messages::methodNotAllowed);
    }

    Server::Shared& _shared;
    SlotRef _slot;
};

// An answer written straight to the socket, for what comes before there is
// a request to answer (a refused connection, headers that cannot be read);
// the connection closes after it.
void sendRaw(Poco::Net::StreamSocket& socket, HTTPResponse::HTTPStatus status, const std::string& message)
{
    const std::string body = "{\"error\":\"" + message + "\"}";
    std::string reply =
        "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " +
        HTTPResponse::getReasonForStatus(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == HTTPResponse::HTTP_SERVICE_UNAVAILABLE)
        reply += "Retry-After: 5\r\n";
    reply += "Connection: close\r\n\r\n" + body;
    socket.sendBytes(reply.data(), static_cast<int>(reply.size()));
}

// Poco's HTTP connection, with deadlines: the request's header within the
// request time-out of its first byte, its body within as long again, and
// each connection counted while it is open.
class Connection : public Poco::Net::TCPServerConnection
{
public:
    Connection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               std::shared_ptr<Server::Shared> shared, SlotRef slot)
        : TCPServerConnection(socket), _params(std::move(params)), _shared(std::move(shared)), _slot(slot)
    {
    }

    ~Connection() override { _shared->release(_slot); }

    void run() override
    {
        // Poco reads the connection through a reader that checks each
        // request's raw header first and hands Poco no byte beyond it.
        auto* reader = new RequestReader(socket().impl()->sockfd(), Server::maxBodySize);
        const Poco::Net::StreamSocket checked(reader);
        Poco::Net::HTTPServerSession session(checked, _params);
        try
        {
            while (!_shared->stopping && session.hasMoreRequests())
            {
                // The first byte is there: the header's time starts.
                _shared->arm(_slot);
                const RequestForm::Verdict form = reader->readRequest();
                if (form == RequestForm::Verdict::Incomplete)
                    break;
                if (form != RequestForm::Verdict::Complete)
                {
                    const bool tooLarge = form == RequestForm::Verdict::TooLarge;
                    answerUnread(tooLarge ? HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE
                                          : HTTPResponse::HTTP_BAD_REQUEST,
                                 tooLarge ? Messages::headersTooLarge : Messages::badHeaderForm);
                    break;
                }
                if (!serve(session) || reader->unframed())
                    break;
                _shared->disarm(_slot);
            }
        }
        catch (const Poco::Exception&)
        {
            // The client went, or its time was up.
        }
    }

private:
    // One request; false when the connection is to close.
    bool serve(Poco::Net::HTTPServerSession& session)
    {
        try
        {
            Poco::Net::HTTPServerResponseImpl response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, _params);
            // The body's time starts.
            _shared->arm(_slot);
            // Poco takes any word for the version; another one is answered
            // in HTTP/1.1.
            response.setVersion(speaksHttp1(request) ? request.getVersion()
                                                     : Poco::Net::HTTPMessage::HTTP_1_1);
            response.setDate(Poco::Timestamp());
            response.setKeepAlive(speaksHttp1(request) && _params->getKeepAlive() && request.getKeepAlive() &&
                                  session.canKeepAlive());
            Dispatch(*_shared, _slot).handleRequest(request, response);
            session.setKeepAlive(_params->getKeepAlive() && response.getKeepAlive() &&
                                 session.canKeepAlive());
            return session.getKeepAlive();
        }
        catch (const Poco::Net::NoMessageException&)
        {
            return false;
        }
        catch (const Poco::Net::MessageException& exc)
        {
            // Poco's words for a header beyond its limits.
            const std::string what = exc.message();
            const bool tooLarge = what.find("Field ") == 0 || what.find("Too many header") == 0 ||
                                  what.find("Folded field") == 0;
            answerUnread(tooLarge ? HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE
                                  : HTTPResponse::HTTP_BAD_REQUEST,
                         tooLarge ? Messages::headersTooLarge : Messages::badRequest);
            return false;
        }
        catch (const Poco::SyntaxException&)
        {
            // A Content-Length that is no number Poco can read.
            answerUnread(HTTPResponse::HTTP_BAD_REQUEST, Messages::badFraming);
            return false;
        }
    }

    void answerUnread(HTTPResponse::HTTPStatus status, const std::string& message)
    {
        try
        {
            sendRaw(socket(), status, message);
            socket().shutdownSend();
        }
        catch (const Poco::Exception&)
        {
        }
    }

    Poco::Net::HTTPServerParams::Ptr _params;
    std::shared_ptr<Server::Shared> _shared;
    SlotRef _slot;
};

// Answers a connection beyond the limits at once, instead of letting it wait
// for a place that a live view may hold for hours.
class Refusal : public Poco::Net::TCPServerConnection
{
public:
    using TCPServerConnection::TCPServerConnection;

    void run() override
    {
        try
        {
            socket().setSendTimeout(Poco::Timespan(1, 0));
            sendRaw(socket(), HTTPResponse::HTTP_SERVICE_UNAVAILABLE, Messages::tooManyClients);
            socket().shutdownSend();
            // Reads what the client sent, so that closing does not reset the
            // connection before the client has read the answer; briefly,
            // since a flood of refusals must not take the threads.
            char buffer[4096];
            for (int i = 0;
                 i < 4 && socket().poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ) &&
                 socket().receiveBytes(buffer, sizeof buffer) > 0;
                 ++i)
            {
            }
        }
        catch (const Poco::Exception&)
        {
        }
    }
};

// An address that holds all its places already has a new connection closed
// as it comes, before it takes a thread: so a flood from one address costs
// the others nothing.
class AddressFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    explicit AddressFilter(std::shared_ptr<Server::Shared> shared) : _shared(std::move(shared)) {}

    bool accept(const Poco::Net::StreamSocket& socket) override
    {
        try
        {
            return !_shared->full(Guard::addressKey(socket.peerAddress().host().toString()));
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
    }

private:
    std::shared_ptr<Server::Shared> _shared;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    ConnectionFactory(std::shared_ptr<Server::Shared> shared, Poco::Net::HTTPServerParams::Ptr params)
        : _shared(shared), _params(params)
    {
    }

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        Poco::Net::StreamSocket connection(socket);
        std::string address;
        try
        {
            // Counted as the guessing is: an IPv6 client holds a whole /64.
            address = Guard::addressKey(connection.peerAddress().host().toString());
        }
        catch (const Poco::Exception&)
        {
            return new Refusal(socket); // gone already
        }
        const auto slot = _shared->admit(connection, address);
        if (!slot)
            return new Refusal(socket);
        try
        {
            // An answer goes out in several writes (its header, its body, a
            // stream's parts); waiting to fill a packet would hold each back
            // for the client's delayed acknowledgement.
            connection.setNoDelay(true);
            // The deadlines end a slow request; this ends a read that waits
            // on a client that is gone without a word.
            connection.setReceiveTimeout(Poco::Timespan(_shared->requestTimeout));
            connection.setSendTimeout(sendTimeout);
            return new Connection(connection, _params, _shared, *slot);
        }
        catch (...)
        {
            _shared->release(*slot);
            throw;
        }
    }

private:
    std::shared_ptr<Server::Shared> _shared;
    Poco::Net::HTTPServerParams::Ptr _params;
};
} // namespace

Server::Server(const Settings& settings, std::vector<Route> routes, Poco::Logger& logger)
    : // Room for the streams and for the refusals beyond the limit besides
      // the connections.
      _pool(1, 2 * settings.maxClients + 4)
{
    const Poco::Net::SocketAddress address(settings.address, static_cast<Poco::UInt16>(settings.port));
    Poco::Net::ServerSocket socket;
    // Never SO_REUSEPORT: no other program may share the port.
    socket.bind(address, true, false);
    socket.listen(64);
    _port = socket.address().port();
    _shared = std::make_shared<Shared>(settings, std::move(routes), logger, _port);

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(2 * settings.maxClients + 4);
    params->setMaxQueued(64);
    params->setTimeout(Poco::Timespan(_shared->requestTimeout));
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(keepAliveTimeout);
    params->setMaxKeepAliveRequests(100);
    _server =
        std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(_shared, params), _pool, socket, params);
    _host = address.family() == Poco::Net::SocketAddress::IPv6 ? "[" + address.host().toString() + "]"
                                                               : address.host().toString();
    _server->setConnectionFilter(new AddressFilter(_shared));
    _server->start();
    // Last: nothing after it may throw and leave the thread unjoined.
    _reaper = std::thread([shared = _shared] { shared->reap(); });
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
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->stopping = true;
    }
    _shared->wake.notify_all();
    _reaper.join();
    _server->stop();
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        for (Slot& slot : _shared->slots)
        {
            try
            {
                slot.socket.shutdown();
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
