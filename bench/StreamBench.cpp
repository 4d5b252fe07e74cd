// bench_stream <port> <path> <clients> <seconds> <server pid>
// Reads a Motion-JPEG stream over HTTP from 127.0.0.1 with the given number of
// clients at once, each in its own thread, for the given time, and prints one
// line: frames a second per client (mean, lowest), all frames a second, the
// server's CPU time per delivered frame, and the time from capture to receipt
// (from the X-Timestamp of each part, when the server sends one).
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// CPU time of the process's threads in nanoseconds from the scheduler, as
// the 10 ms ticks of /proc/<pid>/stat are too coarse for a frame that costs
// a fraction of a millisecond; the ticks when the scheduler does not say.
double cpuSeconds(int pid)
{
    std::error_code error;
    unsigned long long nanoseconds = 0;
    bool any = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long onCpu = 0;
        if (schedstat >> onCpu)
        {
            nanoseconds += onCpu;
            any = true;
        }
    }
    if (any)
        return static_cast<double>(nanoseconds) / 1e9;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result
{
    int frames = 0;
    std::vector<double> latencies; // ms
};

// Counts the parts of the stream: each starts with headers that give its
// length, so the body is skipped without looking at it.
void readStream(std::uint16_t port, const std::string& path, const std::atomic<bool>& stop,
                const std::atomic<bool>& counting, Result& result)
{
    // A server that has only just started may not listen yet.
    Poco::Net::StreamSocket socket;
    for (int attempt = 0;; ++attempt)
    {
        try
        {
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
            break;
        }
        catch (const Poco::Exception&)
        {
            if (attempt == 100)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string raw;    // as received
    std::string buffer; // the body: the same, or taken out of its chunks
    std::vector<char> chunk(1 << 16);
    bool headerDone = false;
    bool chunked = false;
    std::size_t chunkLeft = 0;
    while (!stop)
    {
        int n = 0;
        try
        {
            n = socket.receiveBytes(chunk.data(), static_cast<int>(chunk.size()));
        }
        catch (const Poco::Exception&)
        {
            return;
        }
        if (n <= 0)
            return;
        raw.append(chunk.data(), static_cast<std::size_t>(n));
        if (!headerDone)
        {
            const auto end = raw.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            std::string head = raw.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            chunked = head.find("transfer-encoding: chunked") != std::string::npos;
            raw.erase(0, end + 4);
            headerDone = true;
        }
        if (!chunked)
        {
            buffer += raw;
            raw.clear();
        }
        // ffmpeg's server sends its stream in chunks: "<hex size>\r\n<data>\r\n".
        while (chunked && !raw.empty())
        {
            if (chunkLeft == 0)
            {
                const auto line = raw.find("\r\n", raw.rfind("\r\n", 0) == 0 ? 2 : 0);
                if (line == std::string::npos)
                    break;
                const std::size_t from = raw.rfind("\r\n", 0) == 0 ? 2 : 0;
                chunkLeft = std::stoul(raw.substr(from, line - from), nullptr, 16);
                raw.erase(0, line + 2);
                if (chunkLeft == 0)
                    return;
            }
            const std::size_t take = std::min(chunkLeft, raw.size());
            buffer.append(raw, 0, take);
            raw.erase(0, take);
            chunkLeft -= take;
        }
        for (;;)
        {
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            const std::string head = buffer.substr(0, end);
            std::size_t length = 0;
            double stamp = 0;
            std::istringstream lines(head);
            for (std::string line; std::getline(lines, line);)
            {
                if (line.back() == '\r')
                    line.pop_back();
                std::string lower = line;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (lower.rfind("content-length:", 0) == 0)
                    length = std::stoul(line.substr(15));
                if (lower.rfind("x-timestamp:", 0) == 0)
                    stamp = std::stod(line.substr(12));
            }
            if (length == 0 || buffer.size() < end + 4 + length)
                break;
            buffer.erase(0, end + 4 + length);
            if (counting)
            {
                ++result.frames;
                if (stamp > 0)
                    result.latencies.push_back(
                        (static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1e6 - stamp) * 1000);
            }
        }
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        std::cerr << "usage: bench_stream <port> <path> <clients> <seconds> <server pid>\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const std::string path = argv[2];
    const int clients = std::stoi(argv[3]);
    const double seconds = std::stod(argv[4]);
    const int pid = std::stoi(argv[5]);

    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::vector<Result> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(
            [&, i] { readStream(port, path, stop, counting, results[static_cast<std::size_t>(i)]); });
    // Every client connected and the stream running before counting starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpuBefore = cpuSeconds(pid);
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    const double cpu = cpuSeconds(pid) - cpuBefore;
    stop = true;
    for (auto& thread : threads)
        thread.join();

    int total = 0, lowest = -1;
    std::vector<double> latencies;
    for (const Result& result : results)
    {
        total += result.frames;
        lowest = lowest < 0 ? result.frames : std::min(lowest, result.frames);
        latencies.insert(latencies.end(), result.latencies.begin(), result.latencies.end());
    }
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p)
    {
        return latencies.empty()
                   ? -1.0
                   : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("%d %.1f %.1f %.1f %.3f %.1f %.1f\n", clients, total / seconds / clients, lowest / seconds,
                total / seconds, total > 0 ? cpu * 1000 / total : -1.0, percentile(0.5), percentile(0.95));
    return 0;
}
