#include "timer/ThreadVector.h"

#include "camera/DateTimeString.h"

void ThreadVector::addTimelapse(std::string name, Poco::SharedPtr<Timer::Timelapse> timelapse)
{
    std::string startedAt = DateTimeString().getISO(false, false);
    _timelapses.push_back(std::make_tuple(std::move(name), std::move(timelapse), std::move(startedAt)));
}
