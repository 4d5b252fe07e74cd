#include "web/Server.h"

#include "media/Descriptor.h"
#include "web/LogOnce.h"
#include "web/Messages.h"
#include "web/RequestReader.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

using Poco::Net::HTTPResponse;

namespace Web
{
namespace
{
// An idle kept-alive connection is kept this long.
const Poco::Timestamp::TimeDiff keepAliveTimeout = 5 * 1000000LL;
// A write to a client that does not read blocks at most this long.
const Poco::Timespan sendTimeout(10, 0);
// A connection closed after an answer is read from this long more, so that
// closing it with bytes unread does not reset it before the client has read
// the answer.
const Poco::Timestamp::TimeDiff lingerTime = 1000000LL;
constexpr std::size_t maxLingerBytes = 64 * 1024;
// The deadlines are looked at no more often than this.
const Poco::Timestamp::TimeDiff sweepInterval = 250000LL;
constexpr int maxKeepAliveRequests = 100;
// Host names refused that are logged, each once.
constexpr std::size_t maxLoggedHosts = 64;
// Connections live at descriptors from here up, so that the ones below stay
// free for the camera, files and libraries, some of which still hand their
// descriptors to select().
constexpr int firstConnectionFile = 1024;
// Descriptors kept for everything else when the limit on open files is low.
constexpr int reservedFiles = 256;

// Up to wanted, the connections that the limit on open files leaves room
// for, raising its soft limit as far as the hard one allows. Sets high when
// they can live above firstConnectionFile.
int roomForConnections(int wanted, bool& high)
{
    rlimit limit{};
    high = false;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::min(wanted, 512);
    const rlim_t want = static_cast<rlim_t>(firstConnectionFile + wanted + 64);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want)
    {
        high = true;
        return wanted;
    }
    const long room = static_cast<long>(limit.rlim_cur) - reservedFiles;
    return static_cast<int>(std::clamp<long>(room, 16, wanted));
}


void setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// An answer for what comes before there is a request to answer (a refused
// connection, headers that cannot be read); the connection closes after it.
std::string rawAnswer(HTTPResponse::HTTPStatus status, const std::string& message)
{
    const std::string body = "{\"error\":\"" + message + "\"}";
    std::string reply =
        "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " +
        HTTPResponse::getReasonForStatus(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == HTTPResponse::HTTP_SERVICE_UNAVAILABLE)
        reply += "Retry-After: 5\r\n";
    return reply + "Connection: close\r\n\r\n" + body;
}

// What fits in the socket's buffer now: the answers the loop sends are
// small, and a client that does not take them loses them.
void sendNow(int fd, const std::string& bytes)
{
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}
} // namespace

bool Settings::isLoopback(const std::string& address)
{
    Poco::Net::IPAddress ip;
    return Poco::Net::IPAddress::tryParse(address, ip) && ip.isLoopback();
}

namespace
{
// An open connection as the server keeps it. While it waits for a request
// only the loop touches its bytes; while busy, only its worker.
struct Connection
{
    enum class State
    {
        Waiting, // for (the rest of) a request, in the loop
        Queued,  // a whole request, for a worker
        Busy,    // with a worker
        Closing  // answered, and read from until its client closes
    };

    Connection(Poco::Net::StreamSocket socket_, int fd_, std::string peer_, std::string address_)
        : socket(std::move(socket_)), fd(fd_), peer(std::move(peer_)), address(std::move(address_))
    {
    }

    Poco::Net::StreamSocket socket; // closes the descriptor
    const int fd;
    const std::string peer;    // the client's address
    const std::string address; // as connections are counted: an IPv6 client by its /64
    State state = State::Waiting;
    bool watched = false;                  // by the loop's epoll
    std::string buffer;                    // read, not yet handed on
    std::size_t counted = 0;               // of buffer, in the bytes waiting in all
    std::unique_ptr<RequestParser> parser; // of the request being read
    RequestForm form;                      // of the request handed on
    bool headerRead = false;
    bool continued = false; // "100 Continue" sent
    bool vouched = false;   // the owner's, very likely
    bool stream = false;
    bool keep = false;     // answered, and to be read from again
    bool answered = false; // answered and to be closed
    bool ended = false;    // shut down at its deadline
    int requests = 0;
    Poco::Timestamp queued{0};
    // When the connection is ended unless disarmed first (0: never).
    Poco::Timestamp deadline{0};
    std::list<Connection*>::iterator place; // in its address's connections
};

// What the connections from one address hold.
struct Peer
{
    int busy = 0; // requests and streams with a worker
    std::size_t buffered = 0;
    std::list<Connection*> connections; // oldest first
};
} // namespace

// What the loop, the workers and the handlers share with the server.
struct Server::Shared
{
    Shared(const Settings& settings, std::vector<Route> routes_, Poco::Logger& logger_, std::uint16_t port,
           int maxConnections_, bool high_)
        : routes(std::move(routes_)),
          guard(settings.user, settings.password, settings.cookieKey, settings.tokens),
          hosts(settings.hosts, port), logger(logger_), maxClients(settings.maxClients),
          maxStreams(settings.maxClients), maxPerAddress(settings.maxClientsPerAddress),
          // The owner's room: a quarter of the places, and none when there
          // is no login to tell the owner by.
          reserve(guard.enabled() && settings.maxClients > 1 ? std::max(1, settings.maxClients / 4) : 0),
          maxConnections(maxConnections_), high(high_),
          requestTimeout(static_cast<Poco::Timestamp::TimeDiff>(settings.requestTimeout) * 1000000),
          epoll(::epoll_create1(EPOLL_CLOEXEC)), wakeUp(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          params(new Poco::Net::HTTPServerParams)
    {
        if (epoll.get() < 0 || wakeUp.get() < 0)
            throw Poco::IOException(std::strerror(errno));
        params->setTimeout(Poco::Timespan(requestTimeout));
        params->setKeepAlive(true);
        params->setKeepAliveTimeout(Poco::Timespan(keepAliveTimeout));
        params->setMaxKeepAliveRequests(maxKeepAliveRequests);
    }

    const std::vector<Route> routes;
    Guard guard;
    const Hosts hosts;
    Poco::Logger& logger;
    const int maxClients;
    const int maxStreams;
    const int maxPerAddress;
    const int reserve;
    const int maxConnections;
    const bool high;
    const Poco::Timestamp::TimeDiff requestTimeout;
    std::atomic<bool> stopping{false};
    Descriptor epoll;
    Descriptor wakeUp;
    Poco::Net::HTTPServerParams::Ptr params;
    Poco::Net::ServerSocket listener;

    // Everything below is guarded by mutex.
    std::mutex mutex;
    std::condition_variable work;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::map<std::string, Peer> peers;
    std::deque<Connection*> owners; // the owner's requests, first come
    std::map<std::string, std::deque<Connection*>> others;
    std::deque<std::string> turns;     // addresses with requests in others, in turn
    std::vector<Connection*> returned; // by the workers
    std::size_t buffered = 0;
    int pages = 0;
    int streams = 0;
    int idleWorkers = 0;
    std::vector<std::thread> workers;
    Poco::Timestamp nextSweep{0}; // 0: no deadline
    Poco::Timestamp lastSweep;
    Poco::Timestamp acceptFrom{0}; // accepting waits for descriptors until then
    std::set<std::string> loggedHosts;
    // Logins refused unchecked, and unknown tokens, are logged at most once
    // a minute.
    LogOnce throttledLog;
    LogOnce tokenLog;

    // The loop (run by the server's thread).
    void run();
    void serveEvents(const epoll_event* events, int n, Poco::Timestamp now);
    void stopAll();
    void accept(Poco::Timestamp now);
    void read(Connection& connection, Poco::Timestamp now);
    void lingerRead(Connection& connection);
    void examine(Connection& connection, Poco::Timestamp now);
    void enqueue(Connection& connection, Poco::Timestamp now);
    void takeBack(Poco::Timestamp now);
    void sweep(Poco::Timestamp now);
    void close(Connection& connection);
    void dequeue(Connection& connection);
    void startClosing(Connection& connection, Poco::Timestamp now);
    void watch(Connection& connection, bool on);
    void count(Connection& connection, std::size_t size);
    bool evictWaiting();
    void evictBuffered();
    void setDeadline(Connection& connection, Poco::Timestamp deadline);
    void wakeLoop();

    // The workers.
    void workOn();
    Connection* take();
    void wakeWorker();
    void serve(Connection& connection);
    bool serveOne(Poco::Net::HTTPServerSession& session, Connection& connection, bool last);
    void answerUnread(Connection& connection, HTTPResponse::HTTPStatus status, const std::string& message);

    // For the handlers.
    bool becomeStream(Connection& connection);
    void arm(Connection& connection);
    void disarm(Connection& connection);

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
    Dispatch(Server::Shared& shared, Connection& connection) : _shared(shared), _connection(connection) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    {
        response.set("X-Content-Type-Options", "nosniff");
        response.set("X-Frame-Options", "DENY");
        response.set("Referrer-Policy", "no-referrer");
        // blob: for the player's frames, which it fetches for their times.
        response.set("Content-Security-Policy", "default-src 'self'; img-src 'self' data: blob:");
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
            if (_shared.throttledLog.due())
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
            if (_shared.tokenLog.due())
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
            if (route.stream && !_shared.becomeStream(_connection))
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
            _shared.disarm(_connection);
            // The server said so already if it waited for the body.
            if (!_connection.continued && request.getExpectContinue() &&
                response.getStatus() == HTTPResponse::HTTP_OK)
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
    Connection& _connection;
};

} // namespace

// The loop.

void Server::Shared::run()
{
    epoll_event events[64];
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping)
    {
        int timeout = -1;
        const Poco::Timestamp before;
        Poco::Timestamp wake = nextSweep;
        if (wake != 0 && wake < lastSweep + sweepInterval)
            wake = lastSweep + sweepInterval;
        if (acceptFrom != 0 && (wake == 0 || acceptFrom < wake))
            wake = acceptFrom;
        if (wake != 0)
            timeout = static_cast<int>(std::max<Poco::Timestamp::TimeDiff>(0, wake - before) / 1000 + 1);
        lock.unlock();
        const int n = ::epoll_wait(epoll.get(), events, 64, timeout);
        lock.lock();
        if (stopping)
            break;
        const Poco::Timestamp now;
        try
        {
            serveEvents(events, n, now);
        }
        catch (const std::exception& exc)
        {
            // Out of memory, most likely: the connections stay as they
            // are, and the next round goes on.
            logger.error(Messages::requestFailed + std::string(exc.what()));
        }
    }
    stopAll();
}

void Server::Shared::serveEvents(const epoll_event* events, int n, Poco::Timestamp now)
{
    for (int i = 0; i < n; ++i)
    {
        const int fd = events[i].data.fd;
        if (fd == wakeUp.get())
        {
            std::uint64_t value;
            [[maybe_unused]] const ssize_t got = ::read(wakeUp.get(), &value, sizeof value);
        }
        else if (fd == listener.impl()->sockfd())
            accept(now);
        else if (const auto found = connections.find(fd); found != connections.end())
        {
            Connection& connection = *found->second;
            if (connection.state == Connection::State::Closing)
                lingerRead(connection);
            else if (connection.state == Connection::State::Waiting)
                read(connection, now);
        }
    }
    if (acceptFrom != 0 && now >= acceptFrom)
    {
        acceptFrom = 0;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener.impl()->sockfd();
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, event.data.fd, &event);
    }
    takeBack(now);
    if (buffered > Server::maxBuffered)
        evictBuffered();
    if (nextSweep != 0 && now >= nextSweep && now - lastSweep >= sweepInterval)
        sweep(now);
}

void Server::Shared::stopAll()
{
    // Stopping: what waits is closed, and what a worker holds is shut down,
    // which ends a read or write that waits on it; the workers give those
    // back as they end.
    listener.close();
    for (auto it = connections.begin(); it != connections.end();)
    {
        Connection& connection = *it->second;
        ++it;
        if (connection.state == Connection::State::Busy)
        {
            try
            {
                connection.socket.shutdown();
            }
            catch (const Poco::Exception&)
            {
            }
        }
        else
            close(connection);
    }
    work.notify_all();
}

void Server::Shared::accept(Poco::Timestamp now)
{
    const int listening = listener.impl()->sockfd();
    for (int i = 0; i < 64; ++i)
    {
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        int fd =
            ::accept4(listening, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                // Out of descriptors: the listening socket would wake the
                // loop at once again, so it rests a moment.
                epoll_event event{};
                event.data.fd = listening;
                ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listening, &event);
                acceptFrom = now + 100000;
            }
            return;
        }
        if (high && fd < firstConnectionFile)
        {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, firstConnectionFile);
            ::close(fd);
            if (moved < 0)
                continue;
            fd = moved;
        }
        Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(fd));
        std::string peer;
        try
        {
            peer = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&from),
                                            static_cast<poco_socklen_t>(size))
                       .host()
                       .toString();
        }
        catch (const Poco::Exception&)
        {
            continue; // not an address to count by: closed
        }
        if (static_cast<int>(connections.size()) >= maxConnections && !evictWaiting())
        {
            // Every place is with a worker: answered at once, instead of
            // waiting for a place that a live view may hold for hours.
            sendNow(fd, rawAnswer(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, Messages::tooManyClients));
            continue;
        }
        try
        {
            // An answer goes out in several writes (its header, its body, a
            // stream's parts); waiting to fill a packet would hold each back
            // for the client's delayed acknowledgement.
            socket.setNoDelay(true);
            // The deadlines end a slow request; these end a read or a write
            // that waits on a client that is gone without a word.
            socket.setReceiveTimeout(Poco::Timespan(requestTimeout));
            socket.setSendTimeout(sendTimeout);
        }
        catch (const Poco::Exception&)
        {
            continue;
        }
        // Counted as the guessing is: an IPv6 client holds a whole /64.
        const std::string address = Guard::addressKey(peer);
        auto connection = std::make_unique<Connection>(std::move(socket), fd, peer, address);
        Peer& holder = peers[address];
        connection->place = holder.connections.insert(holder.connections.end(), connection.get());
        Connection& added = *connection;
        connections.emplace(fd, std::move(connection));
        // A client that connects and says nothing has the request time-out
        // to begin.
        setDeadline(added, now + requestTimeout);
        watch(added, true);
    }
}

void Server::Shared::watch(Connection& connection, bool on)
{
    if (connection.watched == on)
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = connection.fd;
    ::epoll_ctl(epoll.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, connection.fd, &event);
    connection.watched = on;
}

void Server::Shared::count(Connection& connection, std::size_t size)
{
    Peer& peer = peers[connection.address];
    buffered = buffered - connection.counted + size;
    peer.buffered = peer.buffered - connection.counted + size;
    connection.counted = size;
}

void Server::Shared::setDeadline(Connection& connection, Poco::Timestamp deadline)
{
    connection.deadline = deadline;
    if (deadline != 0 && (nextSweep == 0 || deadline < nextSweep))
        nextSweep = deadline;
}

void Server::Shared::read(Connection& connection, Poco::Timestamp now)
{
    char bytes[16384];
    const ssize_t n = ::recv(connection.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0)
        return close(connection); // the client went
    if (!connection.parser)
    {
        // The first byte is there: the header's time starts.
        connection.parser = std::make_unique<RequestParser>(Server::maxBodySize);
        setDeadline(connection, now + requestTimeout);
    }
    connection.buffer.append(bytes, static_cast<std::size_t>(n));
    count(connection, connection.buffer.size());
    examine(connection, now);
}

void Server::Shared::examine(Connection& connection, Poco::Timestamp now)
{
    const RequestForm& form = connection.parser->read(connection.buffer);
    switch (form.verdict)
    {
    case RequestForm::Verdict::Incomplete:
        return;
    case RequestForm::Verdict::Bad:
        sendNow(connection.fd, rawAnswer(HTTPResponse::HTTP_BAD_REQUEST, Messages::badHeaderForm));
        return startClosing(connection, now);
    case RequestForm::Verdict::TooLarge:
        sendNow(connection.fd,
                rawAnswer(HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, Messages::headersTooLarge));
        return startClosing(connection, now);
    case RequestForm::Verdict::Complete:
        break;
    }
    // A body the server takes is read here too, so that one sent slowly
    // holds no worker; a larger one is the handler's to refuse.
    if (!form.unframed && form.bodySize <= Server::maxBodySize &&
        connection.buffer.size() < form.skipped + form.headerSize + form.bodySize)
    {
        if (!connection.headerRead)
        {
            // The body's time starts.
            connection.headerRead = true;
            setDeadline(connection, now + requestTimeout);
        }
        if (form.expectsContinue && !connection.continued)
        {
            connection.continued = true;
            sendNow(connection.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return;
    }
    connection.form = form;
    connection.parser.reset();
    enqueue(connection, now);
}

void Server::Shared::enqueue(Connection& connection, Poco::Timestamp now)
{
    watch(connection, false);
    connection.state = Connection::State::Queued;
    connection.queued = now;
    connection.deadline = 0;
    connection.vouched =
        guard.vouches(connection.form.authorization, connection.form.cookies, connection.peer);
    if (connection.vouched)
        owners.push_back(&connection);
    else
    {
        auto& waiting = others[connection.address];
        if (waiting.empty())
            turns.push_back(connection.address);
        waiting.push_back(&connection);
    }
    // Waited for in the sweep: a request not taken in time is refused.
    if (nextSweep == 0 || now + requestTimeout < nextSweep)
        nextSweep = now + requestTimeout;
    wakeWorker();
}

void Server::Shared::takeBack(Poco::Timestamp now)
{
    std::vector<Connection*> back;
    back.swap(returned);
    for (Connection* connection : back)
    {
        Connection& c = *connection;
        if (c.ended || !c.keep)
        {
            if (c.answered && !c.ended)
                startClosing(c, now);
            else
                close(c);
            continue;
        }
        c.state = Connection::State::Waiting;
        c.keep = false;
        c.headerRead = false;
        c.continued = false;
        c.stream = false;
        setBlocking(c.fd, false);
        count(c, c.buffer.size());
        watch(c, true);
        if (c.buffer.empty())
        {
            // Idle between requests: kept a while without a byte.
            c.buffer.shrink_to_fit();
            setDeadline(c, now + keepAliveTimeout);
            continue;
        }
        // The next request came with the last one.
        c.parser = std::make_unique<RequestParser>(Server::maxBodySize);
        setDeadline(c, now + requestTimeout);
        examine(c, now);
    }
}

void Server::Shared::sweep(Poco::Timestamp now)
{
    lastSweep = now;
    nextSweep = 0;
    std::vector<Connection*> ended;
    for (const auto& [fd, connection] : connections)
    {
        Connection& c = *connection;
        Poco::Timestamp due = c.deadline;
        if (c.state == Connection::State::Queued && !c.vouched)
            due = c.queued + requestTimeout;
        if (due == 0 || (c.state == Connection::State::Busy && c.ended))
            continue;
        if (due > now)
        {
            if (nextSweep == 0 || due < nextSweep)
                nextSweep = due;
            continue;
        }
        if (c.state == Connection::State::Busy)
        {
            // Shutting the socket down wakes the worker's read; the worker
            // gives the connection back.
            c.ended = true;
            try
            {
                c.socket.shutdown();
            }
            catch (const Poco::Exception&)
            {
            }
        }
        else
            ended.push_back(&c);
    }
    for (Connection* c : ended)
    {
        if (c->state == Connection::State::Queued)
        {
            // No place came free for it in its time.
            sendNow(c->fd, rawAnswer(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, Messages::tooManyClients));
            startClosing(*c, now);
        }
        else
            close(*c);
    }
}

void Server::Shared::startClosing(Connection& connection, Poco::Timestamp now)
{
    if (connection.state == Connection::State::Closing)
        return;
    dequeue(connection);
    ::shutdown(connection.fd, SHUT_WR);
    connection.state = Connection::State::Closing;
    connection.parser.reset();
    connection.buffer.clear();
    connection.buffer.shrink_to_fit();
    count(connection, 0);
    connection.counted = 0;
    watch(connection, true);
    setDeadline(connection, now + lingerTime);
}

void Server::Shared::lingerRead(Connection& connection)
{
    char bytes[16384];
    const ssize_t n = ::recv(connection.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    connection.counted += n > 0 ? static_cast<std::size_t>(n) : 0; // bytes dropped, here
    if (n <= 0 || connection.counted > maxLingerBytes)
        close(connection);
}

void Server::Shared::dequeue(Connection& connection)
{
    if (connection.state != Connection::State::Queued)
        return;
    if (connection.vouched)
        owners.erase(std::find(owners.begin(), owners.end(), &connection));
    else
    {
        auto& waiting = others[connection.address];
        waiting.erase(std::find(waiting.begin(), waiting.end(), &connection));
        if (waiting.empty())
        {
            others.erase(connection.address);
            turns.erase(std::find(turns.begin(), turns.end(), connection.address));
        }
    }
    connection.state = Connection::State::Waiting;
}

void Server::Shared::close(Connection& connection)
{
    watch(connection, false);
    dequeue(connection);
    if (connection.state != Connection::State::Closing)
        count(connection, 0);
    const auto peer = peers.find(connection.address);
    peer->second.connections.erase(connection.place);
    if (peer->second.connections.empty())
        peers.erase(peer);
    connections.erase(connection.fd); // closes the socket
}

// A connection of the address that holds the most is closed: the first of
// its answered ones, silent ones, ones with a request begun, ones with a
// request queued, oldest first; false when every connection is with a
// worker.
bool Server::Shared::evictWaiting()
{
    const auto rank = [](const Connection& c)
    {
        switch (c.state)
        {
        case Connection::State::Closing:
            return 0;
        case Connection::State::Waiting:
            return c.buffer.empty() ? 1 : 2;
        case Connection::State::Queued:
            return c.vouched ? 9 : 3;
        case Connection::State::Busy:
            break;
        }
        return 9;
    };
    std::vector<std::pair<std::size_t, Peer*>> byCount;
    for (auto& [address, peer] : peers)
        byCount.emplace_back(peer.connections.size(), &peer);
    std::sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [size, peer] : byCount)
    {
        Connection* first = nullptr;
        for (Connection* c : peer->connections)
            if (rank(*c) < 9 && (!first || rank(*c) < rank(*first)))
                first = c;
        if (first)
        {
            close(*first);
            return true;
        }
    }
    return false;
}

// The bytes waiting are over their bound: the connections with the most,
// of the addresses with the most, are closed until they are under it.
void Server::Shared::evictBuffered()
{
    while (buffered > Server::maxBuffered)
    {
        Peer* heaviest = nullptr;
        for (auto& [address, peer] : peers)
            if (!heaviest || peer.buffered > heaviest->buffered)
                heaviest = &peer;
        Connection* largest = nullptr;
        if (heaviest)
            for (Connection* c : heaviest->connections)
                if ((c->state == Connection::State::Waiting ||
                     (c->state == Connection::State::Queued && !c->vouched)) &&
                    (!largest || c->counted > largest->counted))
                    largest = c;
        if (!largest || largest->counted == 0)
            return;
        close(*largest);
    }
}

void Server::Shared::wakeLoop()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp.get(), &one, sizeof one);
}

// The workers.

// The next request a worker may take: the owner's first, within all the
// places; then the others', in turn by address, within the places less the
// owner's room and so many at once from one address. Called with the mutex
// held.
Connection* Server::Shared::take()
{
    Connection* next = nullptr;
    if (!owners.empty() && pages < maxClients)
    {
        next = owners.front();
        owners.pop_front();
    }
    else if (pages < maxClients - reserve)
    {
        for (std::size_t tried = 0; tried < turns.size() && !next; ++tried)
        {
            const std::string address = turns.front();
            turns.pop_front();
            auto& waiting = others[address];
            const auto peer = peers.find(address);
            if (peer != peers.end() && peer->second.busy >= maxPerAddress)
            {
                turns.push_back(address);
                continue;
            }
            next = waiting.front();
            waiting.pop_front();
            if (waiting.empty())
                others.erase(address);
            else
                turns.push_back(address);
        }
    }
    if (!next)
        return nullptr;
    next->state = Connection::State::Busy;
    ++pages;
    ++peers[next->address].busy;
    // The worker has the bytes now.
    count(*next, 0);
    return next;
}

// Called with the mutex held when a request may be taken.
void Server::Shared::wakeWorker()
{
    if (stopping)
        return;
    const int capacity = maxClients + maxStreams;
    if (idleWorkers == 0 && static_cast<int>(workers.size()) < capacity &&
        (!owners.empty() || !turns.empty()))
    {
        // Started as they are first needed, and kept.
        workers.emplace_back([this] { workOn(); });
        ++idleWorkers; // until it waits
        return;
    }
    work.notify_one();
}

void Server::Shared::workOn()
{
    std::unique_lock<std::mutex> lock(mutex);
    --idleWorkers;
    for (;;)
    {
        Connection* connection = nullptr;
        ++idleWorkers;
        work.wait(lock, [&] { return stopping || (connection = take()) != nullptr; });
        --idleWorkers;
        if (!connection)
            return;
        lock.unlock();
        serve(*connection);
        lock.lock();
        Connection& c = *connection;
        --(c.stream ? streams : pages);
        --peers[c.address].busy;
        c.deadline = 0;
        returned.push_back(&c);
        wakeLoop();
        // A place is free.
        wakeWorker();
    }
}

void Server::Shared::serve(Connection& connection)
{
    connection.keep = false;
    connection.answered = false;
    try
    {
        setBlocking(connection.fd, true);
        // Poco reads the request through a reader that hands it no byte
        // beyond it.
        auto* reader = new RequestReader(connection.fd, std::move(connection.buffer), connection.form,
                                         Server::maxBodySize);
        const Poco::Net::StreamSocket checked(reader);
        Poco::Net::HTTPServerSession session(checked, params);
        const bool last = ++connection.requests >= maxKeepAliveRequests;
        if (serveOne(session, connection, last) && !reader->unframed() && reader->finish())
        {
            connection.buffer = reader->takePending();
            connection.keep = true;
        }
    }
    catch (const Poco::Exception&)
    {
        // The client went, or its time was up.
    }
    catch (const std::exception& exc)
    {
        logger.error(Messages::requestFailed + std::string(exc.what()));
    }
}

// One request; false when the connection is to close.
bool Server::Shared::serveOne(Poco::Net::HTTPServerSession& session, Connection& connection, bool last)
{
    try
    {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, params);
        // A body larger than the server takes is read here, in its time.
        arm(connection);
        // Poco takes any word for the version; another one is answered in
        // HTTP/1.1.
        response.setVersion(speaksHttp1(request) ? request.getVersion() : Poco::Net::HTTPMessage::HTTP_1_1);
        response.setDate(Poco::Timestamp());
        response.setKeepAlive(speaksHttp1(request) && request.getKeepAlive() && !last);
        Dispatch(*this, connection).handleRequest(request, response);
        return response.getKeepAlive();
    }
    catch (const Poco::Net::NoMessageException&)
    {
        return false;
    }
    catch (const Poco::Net::MessageException& exc)
    {
        // Poco's words for a header beyond its limits.
        const std::string what = exc.message();
        const bool tooLarge =
            what.find("Field ") == 0 || what.find("Too many header") == 0 || what.find("Folded field") == 0;
        answerUnread(connection,
                     tooLarge ? HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE
                              : HTTPResponse::HTTP_BAD_REQUEST,
                     tooLarge ? Messages::headersTooLarge : Messages::badRequest);
        return false;
    }
    catch (const Poco::SyntaxException&)
    {
        // A Content-Length that is no number Poco can read.
        answerUnread(connection, HTTPResponse::HTTP_BAD_REQUEST, Messages::badFraming);
        return false;
    }
}

void Server::Shared::answerUnread(Connection& connection, HTTPResponse::HTTPStatus status,
                                  const std::string& message)
{
    try
    {
        const std::string answer = rawAnswer(status, message);
        connection.socket.sendBytes(answer.data(), static_cast<int>(answer.size()));
        connection.answered = true;
    }
    catch (const Poco::Exception&)
    {
    }
}

bool Server::Shared::becomeStream(Connection& connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (connection.stream)
        return true;
    if (streams >= maxStreams)
        return false;
    connection.stream = true;
    ++streams;
    --pages;
    // Its page place is free.
    wakeWorker();
    return true;
}

void Server::Shared::arm(Connection& connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    const Poco::Timestamp deadline = Poco::Timestamp() + requestTimeout;
    connection.deadline = deadline;
    if (nextSweep == 0 || deadline < nextSweep)
    {
        nextSweep = deadline;
        wakeLoop();
    }
}

void Server::Shared::disarm(Connection& connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    connection.deadline = 0;
}

Server::Server(const Settings& settings, std::vector<Route> routes, Poco::Logger& logger)
{
    const Poco::Net::SocketAddress address(settings.address, static_cast<Poco::UInt16>(settings.port));
    bool high = false;
    const int room = roomForConnections(settings.maxConnections, high);
    Poco::Net::ServerSocket socket;
    // Never SO_REUSEPORT: no other program may share the port.
    socket.bind(address, true, false);
    socket.listen(1024);
    socket.setBlocking(false);
    _port = socket.address().port();
    _shared = std::make_shared<Shared>(settings, std::move(routes), logger, _port, room, high);
    if (room < settings.maxConnections)
        logger.warning(Messages::fewConnections + std::to_string(room));
    _shared->listener = socket;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = socket.impl()->sockfd();
    ::epoll_ctl(_shared->epoll.get(), EPOLL_CTL_ADD, event.data.fd, &event);
    event.data.fd = _shared->wakeUp.get();
    ::epoll_ctl(_shared->epoll.get(), EPOLL_CTL_ADD, event.data.fd, &event);
    _host = address.family() == Poco::Net::SocketAddress::IPv6 ? "[" + address.host().toString() + "]"
                                                               : address.host().toString();
    // Last: nothing after it may throw and leave the thread unjoined.
    _loop = std::thread([shared = _shared] { shared->run(); });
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
        _shared->wakeLoop();
    }
    _loop.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->work.notify_all();
        workers.swap(_shared->workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    std::lock_guard<std::mutex> lock(_shared->mutex);
    _shared->connections.clear();
}

std::uint16_t Server::port() const
{
    return _port;
}

std::string Server::url() const
{
    return "http://" + _host + ":" + std::to_string(port()) + "/";
}

int Server::maxConnections() const
{
    return _shared->maxConnections;
}
} // namespace Web
