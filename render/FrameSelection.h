#pragma once

#include <string>
#include <vector>

// Which pictures of a timelapse become the frames of a render. Pure
// functions over names and counts, apart from spanPictures, which lists a
// folder.
namespace Render
{
// A span of a timelapse folder: the pictures whose UTC stamps
// ("20160102T030405") lie from `from` to `to`, both included. An empty stamp
// is open: from the first picture, or up to the last.
struct Span
{
    std::string folder; // holds "IMG_<stamp>Z.jpg" pictures
    std::string from;
    std::string to;
};

// Whether text is a UTC stamp "YYYYMMDDTHHMMSS" (digits and the 'T' only).
bool isStamp(const std::string& text);

// The span of a whole UTC day "YYYYMMDD" in folder. Throws
// Poco::InvalidArgumentException naming the text when it is no day.
Span daySpan(const std::string& folder, const std::string& day);

// Of picture names (as Timer::isPictureName accepts, in the order taken),
// those inside [from, to], in order. Throws Poco::InvalidArgumentException
// when from or to is neither empty nor a stamp, or from is after to.
std::vector<std::string> picturesBetween(const std::vector<std::string>& names, const std::string& from,
                                         const std::string& to);

// The paths of the span's pictures, in order. Throws
// Poco::InvalidArgumentException "No picture in the span" (naming folder and
// stamps) when it holds none, and the framework's file exceptions when the
// folder cannot be listed.
std::vector<std::string> spanPictures(const Span& span);

struct Selection
{
    enum class Kind
    {
        every,    // every picture
        everyNth, // the first, then every n-th after it
        fitLength // as many as a film of `seconds` at `fps` holds
    };
    Kind kind = Kind::every;
    int n = 1;          // everyNth: 1 or more
    double seconds = 0; // fitLength: more than 0
    int fps = 24;       // fitLength: 1 or more
};

// The pictures kept, in order. Fit-to-length keeps round(seconds * fps)
// evenly spaced pictures with the first and the last among them (at least
// one), or every picture when there are no more. Throws
// Poco::InvalidArgumentException for an n, a length or a rate out of range.
std::vector<std::string> select(const std::vector<std::string>& pictures, const Selection& selection);
} // namespace Render
