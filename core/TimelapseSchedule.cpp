/*
 * Turns a timelapse asked for as a list of values, one text or a JSON object into four checked
 * ints. The text is split and the JSON members are turned back into text, so both end in the
 * overload taking a vector, where number() applies the same limits whatever the source. The first
 * bad value ends the parse with an exception, so no caller gets a half-filled schedule.
 * TimelapseRequest adds the optional members around that schedule.
 */
#include "core/TimelapseSchedule.h"

#include "core/Messages.h"
#include "core/Numbers.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/NumberFormatter.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <limits>

namespace
{
// Never returns, which is why number() can go on after each failed check without an else.
[[noreturn]] void refuse(const char* name, const std::string& value, const std::string& reason)
{
    throw Poco::InvalidArgumentException(std::string(Messages::invalidTimelapseValue) + name + ": '" + value +
                                         "' " + reason);
}

int number(const char* name, const std::string& value, int minimum)
{
    const Numbers::Whole whole = Numbers::readWhole(value);
    if (whole.kind == Numbers::Whole::Kind::NotWhole)
        refuse(name, value, Messages::notAWholeNumber);
    // The minimum is compared only for a Valid reading; one too large for the reader falls through
    // to the range check below.
    if (whole.kind == Numbers::Whole::Kind::Valid && whole.value < minimum)
        refuse(name, value, minimum == 0 ? Messages::mustNotBeNegative : Messages::mustBePositive);
    if (whole.kind == Numbers::Whole::Kind::TooLarge || whole.value > std::numeric_limits<int>::max())
        refuse(name, value, (Messages::outOfRange + std::to_string(std::numeric_limits<int>::max())).c_str());
    return static_cast<int>(whole.value);
}
// The text of a JSON value as the shell would have it typed, so that it is
// refused with the shell's own messages.
std::string asTyped(const Poco::JSON::Object& object, const std::string& key)
{
    if (!object.has(key))
        throw Poco::InvalidArgumentException(Messages::missingValue + key);
    const Poco::Dynamic::Var value = object.get(key);
    // Null, an array or an object becomes a placeholder text instead of an exception here, so that
    // number() refuses it under the field's name.
    if (value.isEmpty() || !(value.isString() || value.isNumeric()))
        return value.isEmpty() ? "null" : "?";
    // A JSON number with a fraction or an exponent (1.5, 1e3) is no whole
    // number even when its value is one: it is named with a fraction so that
    // the strict reading refuses it as it would refuse the text.
    if (value.isNumeric() && !value.isInteger())
    {
        // 1e3 is formatted as "1000", which would pass as whole, so it becomes "1000.0"; 1.5
        // already holds a point and stays as it is.
        std::string text = Poco::NumberFormatter::format(value.convert<double>());
        if (text.find_first_not_of("-0123456789") == std::string::npos)
            text += ".0";
        return text;
    }
    return value.convert<std::string>();
}
} // namespace

TimelapseSchedule TimelapseSchedule::parse(const Poco::JSON::Object& object)
{
    // The order must match the positions the vector overload reads. With several keys missing, the
    // first in this order is named.
    return parse({asTyped(object, "start"), asTyped(object, "intervalSnap"),
                  asTyped(object, "intervalCreate"), asTyped(object, "fps")});
}

TimelapseSchedule TimelapseSchedule::parse(const std::vector<std::string>& values)
{
    if (values.size() != 4)
    {
        std::string text;
        for (const std::string& value : values)
            text += (text.empty() ? "" : " ") + value;
        throw Poco::InvalidArgumentException(std::string(Messages::invalidSchedule) + "'" + text + "'");
    }
    TimelapseSchedule schedule;
    // Only start may be 0: "0 1000 0 10" is refused at intervalCreate, before the frame rate is
    // looked at.
    schedule.start = number("start", values[0], 0);
    schedule.intervalSnap = number("intervalSnap", values[1], 1);
    schedule.intervalCreate = number("intervalCreate", values[2], 1);
    schedule.fps = number("FPS", values[3], 1);
    return schedule;
}

TimelapseSchedule TimelapseSchedule::parse(const std::string& text)
{
    // Ignoring empty tokens lets "0, 1000, 60000, 10" count as four, despite the gap between each
    // comma and blank.
    const Poco::StringTokenizer tokens(text, " ,", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    if (tokens.count() != 4)
        throw Poco::InvalidArgumentException(std::string(Messages::invalidSchedule) + "'" + text + "'");
    return parse(std::vector<std::string>(tokens.begin(), tokens.end()));
}

std::string TimelapseSchedule::describe() const
{
    return "picture every " + std::to_string(intervalSnap) + " ms, video every " +
           std::to_string(intervalCreate) + " ms at " + std::to_string(fps) + " fps, first after " +
           std::to_string(start) + " ms";
}

TimelapseRequest TimelapseRequest::parse(const Poco::JSON::Object& object)
{
    TimelapseRequest request;
    request.schedule = TimelapseSchedule::parse(object);
    // An absent member leaves the optional empty, but an explicit null is refused, unlike for the
    // name below.
    if (object.has("videos"))
    {
        const Poco::Dynamic::Var value = object.get("videos");
        if (value.isString() && value.toString() == "latest")
            request.videos = Timer::Videos::latest;
        else if (value.isString() && value.toString() == "all")
            request.videos = Timer::Videos::all;
        else
            throw Poco::InvalidArgumentException(Messages::badVideos);
    }
    if (object.has("name") && !object.isNull("name"))
    {
        const Poco::Dynamic::Var value = object.get("name");
        // The size is taken before trimming, so surrounding blanks count towards the 200.
        if (!value.isString() || value.toString().size() > 200)
            throw Poco::InvalidArgumentException(Messages::badName);
        request.name = Poco::trim(value.toString());
    }
    return request;
}
