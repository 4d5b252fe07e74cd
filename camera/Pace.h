#pragma once

#include <chrono>

namespace Camera
{
// Frames taken from a feed at most once a period, on a grid of periods: a
// camera at about that rate is followed as its frames come, with no wait
// between them, and only a frame well ahead of its time waits for it.
class Pace
{
public:
    using Clock = std::chrono::steady_clock;
    explicit Pace(std::chrono::microseconds period) : _period(period) {}
    // When a frame that came at now may go: now, or its due time.
    Clock::time_point when(Clock::time_point now) const { return now + _period / 8 < _due ? _due : now; }
    // The next is due a period after this one was; after a spell of more
    // than a period without frames the count starts again from this one,
    // rather than making up for it.
    void sent(Clock::time_point at) { _due = at - _due < _period ? _due + _period : at + _period; }

private:
    std::chrono::microseconds _period;
    Clock::time_point _due;
};
} // namespace Camera
