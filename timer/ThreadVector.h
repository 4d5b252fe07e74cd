#pragma once

#include "timer/Timelapse.h"

#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

// Owns every started timelapse until it is stopped or the program ends, with
// a number, a label and the local time it was registered at; releasing the
// registry stops them all. Not locked: its owner serialises the calls.
class ThreadVector
{
public:
    struct Entry
    {
        int number; // from 1, in registration order, never reused
        std::string name;
        Poco::SharedPtr<Timer::Timelapse> timelapse;
        std::string startedAt; // local basic ISO time, e.g. 20160102T040405
    };

    // Returns the number given to the timelapse.
    int addTimelapse(std::string name, Poco::SharedPtr<Timer::Timelapse> timelapse);
    // Takes the timelapse out of the registry; null for an unknown number.
    Poco::SharedPtr<Timer::Timelapse> removeTimelapse(int number);
    const std::vector<Entry>& timelapses() const { return _timelapses; }

private:
    std::vector<Entry> _timelapses;
    int _lastNumber = 0;
};
