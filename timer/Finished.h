#pragma once

#include <memory>
#include <string>

namespace Timer
{
// What kind of item a finished file is, for those who copy items off the
// board by kind.
enum class FinishedKind
{
    event,   // a motion event's picture or clip
    picture, // a timelapse picture
    video,   // a timelapse video, once it is complete and no longer grows
    shot     // a picture taken from the shell, the page, the API or MQTT
};

// Told of each file that is complete under its final name and will not be
// written again. The owner of the running work hands one to the motion
// watch and the timelapses, so that whoever copies files off the board
// hooks in at one place. Called from the threads that write the files:
// it must return quickly and not throw.
class FinishedFiles
{
public:
    virtual ~FinishedFiles() = default;
    virtual void finished(FinishedKind kind, const std::string& path) = 0;
};
using FinishedFilesPtr = std::shared_ptr<FinishedFiles>;
} // namespace Timer
