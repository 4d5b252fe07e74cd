// bench_web <port> <slow clients> <seconds>
// Holds <slow clients> connections from 127.0.0.2 that send a request a byte
// every 2 s (opening a new one whenever the server closes one), and meanwhile
// asks for /api/status from 127.0.0.1 ten times a second, each on a
// connection of its own. Prints one line: requests, the share answered 200
// (%), and the latency p50 and p95 (ms) of all requests.
//
// bench_web <port> idle <connections> <addresses> <seconds> <server pid> <authorization>
// Holds <connections> connections that send nothing, from <addresses>
// addresses (127.0.0.10 on), opening a new one whenever the server closes
// one, and meanwhile asks for /api/status as the owner (with the given
// Authorization header) from 127.0.0.1 ten times a second. Prints one line:
// requests, answered %, p50 and p95 (ms), the connections open at the end,
// and the server's resident memory (kB) before the connections and with them.
//
// Talks to 127.0.0.x only.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

Poco::Net::StreamSocket connectFrom(const std::string& from, std::uint16_t port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.impl()->bind(Poco::Net::SocketAddress(from, 0), false);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(10, 0));
    return socket;
}

bool closedOrAnswered(Poco::Net::StreamSocket& socket)
{
    try
    {
        if (!socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
            return false;
        char buffer[512];
        socket.receiveBytes(buffer, sizeof buffer);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return true;
    }
}

// A process's resident memory in kB (VmRSS).
long residentKb(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The time to a whole answer, or a negative one when it was not a 200.
double ordinaryRequest(std::uint16_t port, const std::string& authorization = "")
{
    const auto start = Clock::now();
    try
    {
        Poco::Net::StreamSocket socket = connectFrom("127.0.0.1", port);
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const std::string request =
            "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: close\r\n" +
            (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string answer;
        char buffer[4096];
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return answer.rfind("HTTP/1.1 200", 0) == 0 ? ms : -ms;
    }
    catch (const Poco::Exception&)
    {
        return -std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
}
} // namespace

struct Latency
{
    std::size_t requests = 0;
    double answered = 0; // %
    double p50 = 0;
    double p95 = 0;
};

// The owner's (or anyone's) requests ten times a second until end.
Latency measure(std::uint16_t port, Clock::time_point end, const std::string& authorization)
{
    std::vector<double> times;
    int answered = 0;
    while (Clock::now() < end)
    {
        const double ms = ordinaryRequest(port, authorization);
        answered += ms >= 0;
        times.push_back(std::abs(ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) { return times[static_cast<std::size_t>(share * (times.size() - 1))]; };
    return {times.size(), 100.0 * answered / static_cast<double>(times.size()), at(0.5), at(0.95)};
}

int idle(std::uint16_t port, int count, int addresses, int seconds, const std::string& pid,
         const std::string& authorization)
{
    const long before = residentKb(pid);
    const auto from = [](int i, int addresses) { return "127.0.0." + std::to_string(10 + i % addresses); };
    std::vector<Poco::Net::StreamSocket> sockets;
    for (int i = 0; i < count; ++i)
    {
        try
        {
            sockets.push_back(connectFrom(from(i, addresses), port));
        }
        catch (const Poco::Exception&)
        {
            sockets.emplace_back();
        }
    }
    std::atomic<bool> done{false};
    std::atomic<int> open{0};
    std::thread keeper(
        [&]
        {
            // Reopened as the server closes them (an idle connection is
            // closed after the request time-out).
            while (!done)
            {
                int now = 0;
                for (std::size_t i = 0; i < sockets.size() && !done; ++i)
                {
                    try
                    {
                        if (sockets[i].impl()->sockfd() == POCO_INVALID_SOCKET ||
                            closedOrAnswered(sockets[i]))
                            sockets[i] = connectFrom(from(static_cast<int>(i), addresses), port);
                        ++now;
                    }
                    catch (const Poco::Exception&)
                    {
                    }
                }
                open = now;
                for (int i = 0; i < 5 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Latency latency = measure(port, Clock::now() + std::chrono::seconds(seconds), authorization);
    const long with = residentKb(pid);
    done = true;
    keeper.join();
    std::printf("%zu %.1f %.2f %.2f %d %ld %ld\n", latency.requests, latency.answered, latency.p50,
                latency.p95, open.load(), before, with);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 8 && std::string(argv[2]) == "idle")
        return idle(static_cast<std::uint16_t>(std::stoi(argv[1])), std::stoi(argv[3]), std::stoi(argv[4]),
                    std::stoi(argv[5]), argv[6], argv[7]);
    if (argc != 4)
    {
        std::fprintf(
            stderr,
            "usage: bench_web <port> <slow clients> <seconds>\n"
            "       bench_web <port> idle <connections> <addresses> <seconds> <pid> <authorization>\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int slowClients = std::stoi(argv[2]);
    const auto end = Clock::now() + std::chrono::seconds(std::stoi(argv[3]));

    std::atomic<bool> done{false};
    std::thread slow(
        [&]
        {
            std::vector<Poco::Net::StreamSocket> sockets;
            for (int i = 0; i < slowClients; ++i)
                sockets.push_back(connectFrom("127.0.0.2", port));
            const std::string partial = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            for (std::size_t round = 0; !done; ++round)
            {
                for (Poco::Net::StreamSocket& socket : sockets)
                {
                    try
                    {
                        if (closedOrAnswered(socket))
                            socket = connectFrom("127.0.0.2", port);
                        const char byte = round < partial.size() ? partial[round] : 'x';
                        socket.sendBytes(&byte, 1);
                    }
                    catch (const Poco::Exception&)
                    {
                    }
                }
                for (int i = 0; i < 20 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Latency latency = measure(port, end, "");
    done = true;
    slow.join();
    std::printf("%zu %.1f %.2f %.2f\n", latency.requests, latency.answered, latency.p50, latency.p95);
    return 0;
}
