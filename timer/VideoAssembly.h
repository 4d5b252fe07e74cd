#pragma once

#include <ostream>
#include <string>

namespace Timer
{
struct Assembly
{
    std::string video; // the final video path
    int frames;        // frames written
};

// Assembles every picture in picPath (a directory path ending in "/") into one
// Motion-JPEG AVI named videoPrefix + first stamp + " - " + last stamp + ".avi".
// Throws Poco::ApplicationException "Less than 2 pictures in directory!" and
// "Video could not be opened!", and framework file exceptions; writes one
// warning line per skipped picture to warnings.
Assembly assembleVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                       std::ostream& warnings);
} // namespace Timer
