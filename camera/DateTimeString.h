#pragma once

#include <Poco/Timestamp.h>

#include <string>

// The current time as the text that goes into picture names, onto pictures
// and into the timelapse registry.
class DateTimeString
{
public:
    // Basic ISO 8601: 20160102T030405, with "Z" (utc) or the local offset
    // appended when withZone is set.
    std::string getISO(bool withZone, bool utc);
    // The same for the given time instead of now.
    std::string getISO(bool withZone, bool utc, const Poco::Timestamp& time);

    // A human-readable local time, such as "Saturday 2.1.2016 04:04:05".
    std::string getFancy();

private:
    std::string _getFormattedTime(const std::string& format, bool utc);
    std::string _getFormattedTime(const std::string& format, bool utc, const Poco::Timestamp& time);
};
