#pragma once

#include "timer/Storage.h"

#include <optional>
#include <string>
#include <vector>

namespace Poco::JSON
{
class Object;
}

// The four numbers that describe a timelapse, as typed after "timelapse".
struct TimelapseSchedule
{
    int start = 0;          // milliseconds before the first picture and video
    int intervalSnap = 0;   // milliseconds between pictures
    int intervalCreate = 0; // milliseconds between videos
    int fps = 0;            // frames per second of the videos

    // Reads start, intervalSnap, intervalCreate and FPS from exactly four
    // values. A value is a whole decimal number written in full (see
    // Numbers::readWhole) within int, and is refused with
    // Poco::InvalidArgumentException, whose message names it, when it is not
    // a number, out of range, or cannot work: a negative start, or a period
    // or frame rate of 0 or less.
    static TimelapseSchedule parse(const std::vector<std::string>& values);
    // The same from one text, the four values separated by blanks or commas,
    // as given on the command line or in the configuration.
    static TimelapseSchedule parse(const std::string& text);
    // The same from a JSON object's start, intervalSnap, intervalCreate and
    // fps, as the web interface and the broker take them. A JSON number with
    // a fraction or an exponent (1.5, 1e3) is refused like the text would be,
    // even when its value is whole; a missing one is named.
    static TimelapseSchedule parse(const Poco::JSON::Object& object);

    // "picture every 1000 ms, video every 60000 ms at 10 fps, first after 0 ms"
    std::string describe() const;
};

// A timelapse as the web interface and the broker ask for one, in one JSON
// object: its schedule, and optionally "videos" ("all" or "latest") and
// "name" (a text of at most 200 characters; null or absent for none).
struct TimelapseRequest
{
    TimelapseSchedule schedule;
    std::optional<Timer::Videos> videos; // none: as configured
    std::string name;                    // trimmed; empty for none

    // Throws Poco::InvalidArgumentException with the schedule's messages,
    // or Messages::badVideos or Messages::badName, checked in that order.
    static TimelapseRequest parse(const Poco::JSON::Object& object);
};
