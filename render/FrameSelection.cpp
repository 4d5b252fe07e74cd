/*
 * Finds the pictures of a folder whose stamps lie within a span, and thins a list of pictures down
 * to the frames wanted. spanPictures lists the folder, filters the names through picturesBetween
 * and puts the folder in front of them; select works on whatever list it is handed and keeps its
 * order. Unusable input ends in Poco::InvalidArgumentException.
 */
#include "render/FrameSelection.h"

#include "render/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>

#include <cctype>
#include <cmath>

namespace Render
{
namespace
{
// Does no bounds check of its own: callers test the length first.
bool digits(const std::string& text, std::size_t start, std::size_t count)
{
    for (std::size_t i = start; i < start + count; ++i)
    {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

void checkStamp(const std::string& stamp)
{
    // An empty stamp passes, since it means that end of the span is open.
    if (!stamp.empty() && !isStamp(stamp))
        throw Poco::InvalidArgumentException(Messages::notAStamp, stamp);
}
} // namespace

bool isStamp(const std::string& text)
{
    // Only the shape is checked, so month 13 or hour 99 passes.
    return text.size() == 15 && digits(text, 0, 8) && text[8] == 'T' && digits(text, 9, 6);
}

Span daySpan(const std::string& folder, const std::string& day)
{
    if (day.size() != 8 || !digits(day, 0, 8))
        throw Poco::InvalidArgumentException(Messages::notADay, day);
    return Span{folder, day + "T000000", day + "T235959"};
}

std::vector<std::string> picturesBetween(const std::vector<std::string>& names, const std::string& from,
                                         const std::string& to)
{
    checkStamp(from);
    checkStamp(to);
    // Equal ends are allowed and keep the pictures of that one second.
    if (!from.empty() && !to.empty() && from > to)
        throw Poco::InvalidArgumentException(Messages::spanReversed, from + " - " + to);
    std::vector<std::string> kept;
    for (const std::string& name : names)
    {
        // Stamps of one length and fixed fields sort as their times do.
        const std::string stamp = Timer::stampOf(name);
        // Both ends are inclusive, which is why daySpan can end at 235959.
        if ((from.empty() || stamp >= from) && (to.empty() || stamp <= to))
            kept.push_back(name);
    }
    return kept;
}

std::vector<std::string> spanPictures(const Span& span)
{
    // back() needs a non-empty string, so an empty folder becomes the current one first.
    std::string folder = span.folder.empty() ? "./" : span.folder;
    if (folder.back() != '/')
        folder += '/';
    std::vector<std::string> names;
    for (const Timer::PictureFile& file : Timer::listPictureFiles(folder))
        names.push_back(file.name);
    std::vector<std::string> paths;
    for (const std::string& name : picturesBetween(names, span.from, span.to))
        paths.push_back(folder + name);
    // A span without pictures is an error, so a caller that gets a result has at least one path.
    if (paths.empty())
        throw Poco::InvalidArgumentException(Messages::noPictureInSpan,
                                             span.folder + " from " + (span.from.empty() ? "-" : span.from) +
                                                 " to " + (span.to.empty() ? "-" : span.to));
    return paths;
}

std::vector<std::string> select(const std::vector<std::string>& pictures, const Selection& selection)
{
    switch (selection.kind)
    {
    case Selection::Kind::every:
        return pictures;
    case Selection::Kind::everyNth:
    {
        // A step of 0 would never end the loop below. With n = 3, ten pictures give indices 0, 3,
        // 6 and 9.
        if (selection.n < 1)
            throw Poco::InvalidArgumentException(Messages::badEveryNth, std::to_string(selection.n));
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < pictures.size(); i += static_cast<std::size_t>(selection.n))
            kept.push_back(pictures[i]);
        return kept;
    }
    case Selection::Kind::fitLength:
    {
        // Written as a negation so that NaN is refused too.
        if (!(selection.seconds > 0) || !std::isfinite(selection.seconds))
            throw Poco::InvalidArgumentException(Messages::badLength, std::to_string(selection.seconds));
        if (selection.fps < 1 || selection.fps > 240)
            throw Poco::InvalidArgumentException(Messages::badFrameRate, std::to_string(selection.fps));
        // At least one frame: 0.01 s at 24 fps rounds to 0 and becomes 1.
        const double wanted = std::max(1.0, std::round(selection.seconds * selection.fps));
        // An empty list also returns here, so front() and size() - 1 below have a picture to work
        // on.
        if (wanted >= static_cast<double>(pictures.size()))
            return pictures;
        const auto count = static_cast<std::size_t>(wanted);
        std::vector<std::string> kept;
        kept.reserve(count);
        // Taken apart because count - 1 is the divisor below.
        if (count == 1)
        {
            kept.push_back(pictures.front());
            return kept;
        }
        // Frame i takes the picture nearest to i / (count - 1) of the way:
        // the first and the last exactly, the gaps between differing by one
        // picture at most.
        const std::size_t last = pictures.size() - 1;
        // Adding count - 1 before dividing by twice that rounds to the nearest index in whole
        // numbers. Eleven pictures cut to four give 0, 3, 7 and 10. As count is below the number
        // of pictures, none is taken twice.
        for (std::size_t i = 0; i < count; ++i)
            kept.push_back(pictures[(i * last * 2 + (count - 1)) / ((count - 1) * 2)]);
        return kept;
    }
    }
    return pictures;
}
} // namespace Render
