/*
 * Registers timelapses under increasing numbers and hands them back by number; removal leaves the
 * counter alone, so after 1, 2 and the removal of 2 the next is 3.
 */
#include "timer/ThreadVector.h"

#include "camera/DateTimeString.h"

#include <algorithm>

int ThreadVector::addTimelapse(std::string name, Poco::SharedPtr<Timer::Timelapse> timelapse)
{
    std::string startedAt = DateTimeString().getISO(false, false);
    _timelapses.push_back(Entry{++_lastNumber, std::move(name), std::move(timelapse), std::move(startedAt)});
    return _lastNumber;
}

Poco::SharedPtr<Timer::Timelapse> ThreadVector::removeTimelapse(int number)
{
    const auto entry = std::find_if(_timelapses.begin(), _timelapses.end(),
                                    [number](const Entry& e) { return e.number == number; });
    if (entry == _timelapses.end())
        return nullptr;
    // Copied before the erase, which destroys the entry and its reference.
    Poco::SharedPtr<Timer::Timelapse> timelapse = entry->timelapse;
    _timelapses.erase(entry);
    return timelapse;
}
