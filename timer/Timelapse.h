#pragma once

#include "camera/Camera.h"
#include "camera/Feed.h"
#include "timer/Storage.h"

#include <Poco/Util/Timer.h>
#include <Poco/Util/TimerTask.h>

#include <memory>
#include <mutex>
#include <optional>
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
    // directories are removed here and before each video; storage says what
    // is kept of the videos and how much space is kept free.
    // The pictures come from a feed of its own on the camera.
    Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
              Camera::Settings camera = {}, Storage storage = {});
    // The pictures come from a feed shared with other users of the camera;
    // with holdFeed the camera stays open while the timelapse runs, so that
    // a short period does not pay an open and a new exposure every shot.
    Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
              std::shared_ptr<Camera::Feed> feed, bool holdFeed, Storage storage = {});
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
    const std::string& path() const { return _path; }

    // What the timelapse has done so far.
    struct Progress
    {
        int taken = 0;  // pictures saved
        int failed = 0; // pictures that could not be taken or saved
        std::string lastVideo;
        std::string lastError;
    };
    Progress progress() const;

    int start() const { return _start; }
    int intervalSnap() const { return _intervalSnap; }
    int intervalCreate() const { return _intervalCreate; }
    int fps() const { return _fps; }
    // The free space of the filesystem of the videos, or nothing when it
    // cannot be asked.
    std::optional<DiskSpace::Space> space() const;

private:
    std::shared_ptr<Camera::Feed> _feed;
    bool _holdFeed = false;
    std::unique_ptr<Camera::Feed::Hold> _hold;
    std::string _path;
    std::string _picPath;
    int _fps;
    int _start;
    int _intervalSnap;
    int _intervalCreate;
    Storage _storage;
    mutable StorageGuard _guard;
    std::uint64_t _pictureBytes = 0; // of the newest picture, what the next one will about take
    mutable std::mutex _progressMutex;
    Progress _progress;
    // Last, so that its thread is stopped before anything its tasks use goes.
    Poco::Util::Timer _timer;
};
} // namespace Timer
