/*
 * Builds film names from stamps or a day, and recognises the same two forms again by their length
 * and fixed positions.
 */
#include "render/FilmNames.h"

#include "render/FrameSelection.h"

#include <algorithm>
#include <cctype>

namespace Render
{
namespace
{
bool digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool endsWithMp4(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0;
}
} // namespace

std::string spanFilmName(const std::string& firstStamp, const std::string& lastStamp)
{
    return firstStamp + "_" + lastStamp + ".mp4";
}

std::string dayFilmName(const std::string& day)
{
    return day + ".mp4";
}

bool isFilmName(const std::string& name)
{
    if (!endsWithMp4(name))
        return false;
    // Twelve is eight digits plus ".mp4"; the calendar is not checked, so "20169999.mp4" passes.
    if (name.size() == 12)
        return digits(name.substr(0, 8));
    // 35 is 15 + 1 + 15 + 4.
    return name.size() == 35 && name[15] == '_' && isStamp(name.substr(0, 15)) &&
           isStamp(name.substr(16, 15));
}

std::string filmLastStamp(const std::string& name)
{
    // Length alone picks the form here: "20160102.mp4" gives "20160102T235959".
    return name.size() == 12 ? name.substr(0, 8) + "T235959" : name.substr(16, 15);
}
} // namespace Render
