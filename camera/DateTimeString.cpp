/*
 * Turns a moment, now or a given one, into text by choosing a Poco format pattern and passing it
 * to one shared conversion to UTC or local time.
 */
#include "camera/DateTimeString.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

std::string DateTimeString::getISO(bool withZone, bool utc)
{
    std::string format = "%Y%m%dT%H%M%S";
    // Without the zone, nothing in the text tells UTC from local time.
    if (withZone)
        format += "%z";
    return _getFormattedTime(format, utc);
}

std::string DateTimeString::getISO(bool withZone, bool utc, const Poco::Timestamp& time)
{
    std::string format = "%Y%m%dT%H%M%S";
    if (withZone)
        format += "%z";
    return _getFormattedTime(format, utc, time);
}

std::string DateTimeString::getFancy()
{
    return _getFormattedTime("%W%f%.%n.%Y %H:%M:%S", false);
}

std::string DateTimeString::_getFormattedTime(const std::string& format, bool utc)
{
    // A default-constructed Timestamp holds the current time.
    return _getFormattedTime(format, utc, Poco::Timestamp());
}

std::string DateTimeString::_getFormattedTime(const std::string& format, bool utc,
                                              const Poco::Timestamp& time)
{
    if (utc)
        return Poco::DateTimeFormatter::format(Poco::DateTime(time), format, Poco::DateTimeFormatter::UTC);
    // LocalDateTime shifts the UTC value and carries its offset, so %z matches the digits: at +1
    // hour, 03:04:05 UTC prints as 04:04:05.
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(Poco::DateTime(time)), format);
}
