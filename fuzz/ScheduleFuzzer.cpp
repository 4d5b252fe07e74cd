// A timelapse schedule as given with --timelapse or timelapse.schedule (the
// whole input), and as the values of a shell command (one value a line).
// Parsing either succeeds with a schedule that can run or refuses the text
// with Poco::InvalidArgumentException; anything else is a fault.

#include "core/TimelapseSchedule.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
template <typename Text> void parse(const Text& text)
{
    try
    {
        const TimelapseSchedule schedule = TimelapseSchedule::parse(text);
        if (schedule.start < 0 || schedule.intervalSnap <= 0 || schedule.intervalCreate <= 0 ||
            schedule.fps <= 0)
            std::abort();
        (void)schedule.describe();
    }
    catch (const Poco::InvalidArgumentException&)
    {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    parse(text);

    std::vector<std::string> values(1);
    for (const char c : text)
    {
        if (c == '\n')
            values.emplace_back();
        else
            values.back() += c;
    }
    parse(values);
    return 0;
}
