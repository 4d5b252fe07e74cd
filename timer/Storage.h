#pragma once

#include "timer/Finished.h"
#include "timer/LatestVideo.h"
#include "timer/StorageGuard.h"

#include <memory>

namespace Timer
{
// What a timelapse keeps of its videos.
enum class Videos
{
    all,   // every period writes the complete video; earlier ones stay
    latest // one video, grown in place by the pictures that are new
};

// How a timelapse treats its disk.
struct Storage
{
    Videos videos = Videos::all;
    MinFree minFree;
    std::shared_ptr<DiskSpace> disk; // none: the system's
    LatestOptions latest;            // for tests: writer limits and seams
    FinishedFilesPtr finished;       // told of each picture and complete video; none: nobody
};
} // namespace Timer
