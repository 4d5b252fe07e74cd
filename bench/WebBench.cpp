// bench_web <port> <slow clients> <seconds>
// Holds <slow clients> connections from 127.0.0.2 that send a request a byte
// every 2 s (opening a new one whenever the server closes one), and meanwhile
// asks for /api/status from 127.0.0.1 ten times a second, each on a
// connection of its own. Prints one line: requests, the share answered 200
// (%), and the latency p50 and p95 (ms) of all requests. Talks to 127.0.0.1
// only.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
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

// The time to a whole answer, or a negative one when it was not a 200.
double ordinaryRequest(std::uint16_t port)
{
    const auto start = Clock::now();
    try
    {
        Poco::Net::StreamSocket socket = connectFrom("127.0.0.1", port);
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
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

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: bench_web <port> <slow clients> <seconds>\n");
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
    std::vector<double> times;
    int answered = 0;
    while (Clock::now() < end)
    {
        const double ms = ordinaryRequest(port);
        answered += ms >= 0;
        times.push_back(std::abs(ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    slow.join();
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) { return times[static_cast<std::size_t>(share * (times.size() - 1))]; };
    std::printf("%zu %.1f %.2f %.2f\n", times.size(), 100.0 * answered / static_cast<double>(times.size()),
                at(0.5), at(0.95));
    return 0;
}
