#pragma once

#include <chrono>

namespace Web
{
// Whether a stream client keeps up with what it is offered. A client that
// reads slowly skips pictures and delays nobody, but it keeps one of the
// few places for live views and videos playing for as long as it likes: 16
// readers taking 3 KB a second would keep the owner's own live view out.
//
// So each window of `window` is judged on its own: a client that kept the
// sending waiting for more than half of it, and took fewer than a tenth of
// the pictures offered in it (fps x window / 10), is behind. A client on a
// slow link that still takes a picture a second of a 10 fps stream is not;
// one whose link is fine but whose camera gives few pictures is never kept
// waiting, so never judged.
class Uptake
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds window{10};
    static constexpr int minimumShare = 10; // a tenth

    // fps: the pictures a second the client is offered at most.
    Uptake(double fps, Clock::time_point start = Clock::now());

    // One picture went out; its sending took from begun to ended. Returns
    // false once the client is behind.
    bool sent(Clock::time_point begun, Clock::time_point ended);

    // Pictures taken in the window that ended last.
    int lastWindowPictures() const { return _lastPictures; }

private:
    const double _fps;
    Clock::time_point _windowStart;
    Clock::duration _waited{0};
    int _pictures = 0;
    int _lastPictures = 0;
};
} // namespace Web
