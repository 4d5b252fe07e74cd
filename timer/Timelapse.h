#pragma once

#include "camera/Camera.h"
#include "timer/Storage.h"

#include <Poco/Util/Timer.h>
#include <Poco/Util/TimerTask.h>

#include <string>

namespace Timer
{
// Takes a picture into its picture directory every intervalSnap
// milliseconds and, every intervalCreate milliseconds, assembles all
// pictures there into one Motion-JPEG AVI. Both tasks run on the timelapse's
// own timer thread, one after the other, so a long assembly delays the next
// picture but never overlaps it.
class Timelapse
{
public:
    // path is the prefix of the videos and the base of the picture directory
    // (path + ".pictures/"), which is created here. An empty path means the
    // working directory. Throws a framework file exception when the directory
    // cannot be created.
    // Stale temporaries of ended processes in the picture and video
    // directories are removed here and before each video.
    Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
              Camera::Settings camera = {}, Storage storage = {});
    // Stops the timer and waits for a running task before anything it uses
    // goes away.
    ~Timelapse();
    Timelapse(const Timelapse&) = delete;
    Timelapse& operator=(const Timelapse&) = delete;

    void setAndCreatePicPath();
    // Schedules both tasks, each first after start milliseconds.
    void start();
    // Cancels both tasks; waits for a running one to finish.
    void stop();

    void snapPicture(Poco::Util::TimerTask& task);
    void createTimelapse(Poco::Util::TimerTask& task);

    const std::string& picPath() const { return _picPath; }

private:
    Poco::Util::Timer _timer;
    std::string _path;
    std::string _picPath;
    int _fps;
    int _start;
    int _intervalSnap;
    int _intervalCreate;
    Camera::Settings _camera;
    Storage _storage;
    StorageGuard _guard;
    std::uint64_t _pictureBytes = 0; // of the newest picture, what the next one will about take
};
} // namespace Timer
