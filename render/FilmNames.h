#pragma once

#include <string>

// The names the program gives its films, so that the front ends, retention
// and the listings know one from any other file.
namespace Render
{
// "20160102T030405_20160102T235959.mp4": a film of a span, named by the
// stamps of its first and last picture, in the spirit of the videos' names.
std::string spanFilmName(const std::string& firstStamp, const std::string& lastStamp);
// "20160102.mp4": the film of a whole UTC day.
std::string dayFilmName(const std::string& day);
// Either of the two forms, digits where the stamps have them.
bool isFilmName(const std::string& name);
// The last moment a film's pictures may be of: the span's last stamp, or
// the day's 23:59:59. Only for names isFilmName accepts.
std::string filmLastStamp(const std::string& name);
} // namespace Render
