#include "web/Uptake.h"

namespace Web
{
Uptake::Uptake(double fps, Clock::time_point start) : _fps(fps), _windowStart(start) {}

bool Uptake::sent(Clock::time_point begun, Clock::time_point ended)
{
    _waited += ended - begun;
    ++_pictures;
    if (ended - _windowStart < window)
        return true;
    // A window that ends after a long send is judged on all of its length.
    const Clock::duration length = ended - _windowStart;
    const double seconds = std::chrono::duration<double>(length).count();
    const bool behind = _waited * 2 > length && _pictures * minimumShare < _fps * seconds;
    _lastPictures = _pictures;
    _windowStart = ended;
    _waited = Clock::duration::zero();
    _pictures = 0;
    return !behind;
}
} // namespace Web
