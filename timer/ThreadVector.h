#pragma once

#include "timer/Timelapse.h"

#include <Poco/SharedPtr.h>

#include <string>
#include <tuple>
#include <vector>

// Owns every started timelapse for the rest of the run, with a label and the
// local time it was registered at; releasing the registry stops them all.
class ThreadVector
{
public:
    // name, timelapse, startedAt (local basic ISO time, e.g. 20160102T040405)
    using Entry = std::tuple<std::string, Poco::SharedPtr<Timer::Timelapse>, std::string>;

    void addTimelapse(std::string name, Poco::SharedPtr<Timer::Timelapse> timelapse);
    const std::vector<Entry>& timelapses() const { return _timelapses; }

private:
    std::vector<Entry> _timelapses;
};
