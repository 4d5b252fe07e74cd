#pragma once

#include <chrono>
#include <mutex>

namespace Web
{
// Lets a log line through at most once a period: a crowd of clients
// (guessers, unknown tokens, slow readers) must not fill the log.
class LogOnce
{
public:
    using Clock = std::chrono::steady_clock;

    explicit LogOnce(Clock::duration period = std::chrono::minutes(1)) : _period(period) {}

    // The line may be logged now; the next one only a period later.
    bool due(Clock::time_point now = Clock::now())
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_logged && now - _last < _period)
            return false;
        _logged = true;
        _last = now;
        return true;
    }

private:
    const Clock::duration _period;
    std::mutex _mutex;
    bool _logged = false;
    Clock::time_point _last;
};
} // namespace Web
