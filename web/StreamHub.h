#pragma once

#include "camera/Feed.h"

#include <Poco/Timestamp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Poco
{
class Logger;
}

namespace Web
{
// The live view for every stream client at once. While at least one client
// is joined, the hub holds the camera feed open and takes its newest frame at
// most fps times a second; the frame's JPEG is encoded once, and every client
// takes the newest picture whenever its socket can take one. A client that
// reads slowly therefore skips pictures, and nobody waits for it: not the
// camera, not the other clients. While the camera gives nothing, a "no signal"
// picture goes out about once a second instead.
class StreamHub
{
public:
    struct Picture
    {
        std::uint64_t sequence = 0; // 1, 2, 3, ... as published
        Poco::Timestamp captured;
        std::shared_ptr<const std::vector<unsigned char>> jpeg;
    };

    // Keeps the stream going while it lives; see join().
    class Client
    {
    public:
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        ~Client();

    private:
        friend class StreamHub;
        explicit Client(StreamHub& hub);
        StreamHub& _hub;
    };

    StreamHub(Camera::Feed& feed, int fps, Poco::Logger& logger);
    ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    std::unique_ptr<Client> join();
    // The newest picture after the one numbered after, waiting up to
    // timeout; nothing when none came or the hub is stopping.
    std::optional<Picture> next(std::uint64_t after, std::chrono::milliseconds timeout);
    // Ends the stream for every client: next() returns nothing from now on.
    void stop();

    bool stopping() const;
    int clients() const;
    // Pictures published since the start; for tests and benchmarks.
    std::uint64_t published() const;

    // The picture sent while the camera gives nothing: made once.
    static std::shared_ptr<const std::vector<unsigned char>> noSignal();

private:
    void run();
    void publish(Poco::Timestamp captured, std::shared_ptr<const std::vector<unsigned char>> jpeg);

    Camera::Feed& _feed;
    const std::chrono::microseconds _period;
    Poco::Logger& _logger;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    int _clients = 0;
    bool _stopping = false;
    Picture _latest;
    std::thread _thread;
};
} // namespace Web
