#pragma once

#include "camera/Feed.h"
#include "camera/Pace.h"

#include <Poco/Timestamp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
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
// is joined, the hub holds the camera feed open; each client gets the newest
// frame at most fps times a second. What goes out is the source's own JPEG
// when the camera gives JPEG (nothing decoded, nothing encoded), otherwise
// the frame's dated JPEG, encoded once; with band, the dated JPEG always.
// Clients of the full picture without the band take it from the feed
// themselves, so that passing a frame on wakes no thread between the camera
// and them. A client may ask for a smaller width: the hub's thread scales
// each width asked once per frame (from a reduced decode where the frame is
// compressed) for all its clients. Every client takes the newest picture of
// its width whenever its socket can take one. A client that reads slowly
// therefore skips pictures, and nobody waits for it: not the camera, not the
// other clients. While the camera gives nothing, a "no signal" picture goes
// out about once a second instead.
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
        Client(StreamHub& hub, int width);
        StreamHub& _hub;
        const int _width;
        // Where the client is in its stream.
        std::uint64_t _sequence = 0;
        std::uint64_t _frame = 0;
        Camera::Pace _pace;
        std::chrono::steady_clock::time_point _sent;
    };

    // Widths a client may ask for; a width at or above the frame's gets the
    // frame as it is.
    static constexpr int minWidth = 16;
    static constexpr int maxWidth = 8192;

    StreamHub(Camera::Feed& feed, int fps, bool band, Poco::Logger& logger);
    ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // A client of the full picture (width 0) or of pictures scaled to width,
    // between minWidth and maxWidth.
    std::unique_ptr<Client> join(int width = 0);
    // The newest picture of width after the one numbered after, waiting up
    // to timeout; nothing when none came or the hub is stopping. Only a
    // joined width has pictures.
    std::optional<Picture> next(std::uint64_t after, std::chrono::milliseconds timeout, int width = 0);
    // The client's next picture, waiting up to timeout; nothing when none
    // came or the hub is stopping.
    std::optional<Picture> next(Client& client, std::chrono::milliseconds timeout);
    // Ends the stream for every client: next() returns nothing from now on.
    void stop();

    bool stopping() const;
    int clients() const;
    // Pictures a second each client is offered at most.
    double fps() const { return 1e6 / static_cast<double>(_period.count()); }
    // Pictures published since the start; for tests and benchmarks.
    std::uint64_t published() const;

    // The picture sent while the camera gives nothing: made once.
    static std::shared_ptr<const std::vector<unsigned char>> noSignal();

private:
    // The pictures of one width, and how many clients take them.
    struct Channel
    {
        int clients = 0;
        Picture latest;
    };
    using Jpeg = std::shared_ptr<const std::vector<unsigned char>>;

    // Clients of width that take their frames from the feed themselves.
    bool direct(int width) const { return width == 0 && !_band; }
    // Whether a joined width needs the hub's thread; called with the mutex.
    bool fedByHub() const;
    // The joined widths the hub's thread makes pictures for.
    std::vector<int> hubWidths() const;
    void run();
    void send(const Camera::FramePtr& frame);
    Jpeg scaled(const Camera::Frame& frame, int width) const;
    void publish(int width, Poco::Timestamp captured, Jpeg jpeg);

    Camera::Feed& _feed;
    const std::chrono::microseconds _period;
    const bool _band;
    Poco::Logger& _logger;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    int _clients = 0;
    bool _stopping = false;
    std::map<int, Channel> _channels; // by width, 0 for the full picture
    std::uint64_t _published = 0;
    std::thread _thread;
};
} // namespace Web
