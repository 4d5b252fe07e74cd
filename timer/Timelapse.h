#pragma once

#include "camera/Camera.h"
#include "camera/Feed.h"
#include "timer/Storage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace Timer
{
// Takes a picture into its picture directory every intervalSnap
// milliseconds and, every intervalCreate milliseconds, assembles all
// pictures there into one Motion-JPEG AVI.
//
// The pictures keep a fixed rate: picture k is due at the first one's time
// plus k periods, whatever the pictures before it cost. A picture that cannot
// be taken by its due time plus one period (the thread woke late, the one
// before took long) is skipped and counted, and the next keeps the grid, so
// pictures never come in a bunch to catch up. When the period is whole
// seconds the grid is laid a tenth of a second past the second, so that a
// few milliseconds of jitter never put two pictures into one second's name.
// A picture whose second has a picture already (the one before was late) is
// skipped as well: two pictures of one second never share a file.
//
// Pictures and videos have a thread each, so a video that takes long never
// holds a picture back; the videos keep a grid of their own, one video at a
// time, and see only complete pictures (a picture appears under its name
// when written in full).
//
// While the camera is lost, one line says so and the pictures it misses are
// counted; one line gives their number when pictures come again. A disk too
// full for its pictures or videos is told the same way: one line when the
// refusals start, one with their number when one is written again. Every line
// the timelapse writes starts with the UTC time.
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
    // Stops both threads (see stop(false)) before anything they use goes.
    ~Timelapse();
    Timelapse(const Timelapse&) = delete;
    Timelapse& operator=(const Timelapse&) = delete;

    void setAndCreatePicPath();
    // How the timelapse names itself in its lines, e.g. "Timelapse 1";
    // before start().
    void setLabel(std::string label) { _label = std::move(label); }
    // Starts both threads, the first picture and video after start
    // milliseconds. Only once.
    void start();
    // Ends the pictures (a running one is finished), then the videos (a
    // running one is finished); with lastVideo, one more video is made when
    // pictures came since the last one began, so that none is left out.
    // Only the first call does anything.
    void stop(bool lastVideo = false);

    // One picture and one video, as the threads do them; for tests.
    void snapPicture();
    void createTimelapse();

    const std::string& picPath() const { return _picPath; }
    const std::string& path() const { return _path; }

    // What the timelapse has done so far.
    struct Progress
    {
        int taken = 0;                   // pictures saved
        int failed = 0;                  // pictures that could not be taken or saved (the camera there)
        int missed = 0;                  // pictures not taken while the camera was lost
        int skipped = 0;                 // pictures whose time passed before they could be taken
        int videos = 0;                  // videos made
        bool cameraLost = false;         // the last picture found the camera lost
        bool waitingForPictures = false; // too few pictures for a video yet
        std::string lastVideo;
        // "<UTC time> <text>"; cleared when a picture is taken again and,
        // for a video's error, when a video is made.
        std::string lastError;
    };
    Progress progress() const;

    int start() const { return _start; }
    int intervalSnap() const { return _intervalSnap; }
    int intervalCreate() const { return _intervalCreate; }
    int fps() const { return _fps; }
    Videos videos() const { return _storage.videos; }
    // The free space of the filesystem of the videos, or nothing when it
    // cannot be asked.
    std::optional<DiskSpace::Space> space() const;

private:
    using Clock = std::chrono::steady_clock;
    void runPictures(Clock::time_point first);
    void runVideos(Clock::time_point first);
    // A time-stamped line on standard error.
    void report(const std::string& text) const;
    // The guard's answer, empty when there is room, else its refusal.
    std::string makeRoom(StorageGuard& guard, const std::string& dir, std::uint64_t bytes);
    // Tells _storage.finished of a video that is complete: each new one of
    // a timelapse that writes every video anew, and a growing one when its
    // segment closes (and in runVideos when the timelapse stops).
    void announceVideo(const std::string& video);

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
    std::string _label = "Timelapse";
    std::unique_ptr<std::ostream> _log; // time-stamps the lines of the guard and the videos
    // One for each thread, so that neither waits for the other's answer.
    mutable StorageGuard _guard;
    StorageGuard _videoGuard;
    std::atomic<std::uint64_t> _pictureBytes{0}; // of the newest picture, what the next one will about take
    mutable std::mutex _progressMutex;
    Progress _progress;
    int _missedInOutage = 0;
    int _refusedPictures = 0;    // in a row, for lack of space
    int _refusedVideos = 0;      // in a row, for lack of space; the videos' thread's own
    int _takenAtLastVideo = 0;   // pictures taken when the last video began
    std::string _growingVideo;   // the latest video as last written; the videos' thread's own
    std::string _announcedVideo; // the last complete video told of; the videos' thread's own

    std::mutex _runMutex;
    std::condition_variable _wake;
    bool _stopPictures = false;
    bool _stopVideos = false;
    bool _lastVideo = false;
    bool _started = false;
    // Last, so that they end before anything they use goes.
    std::thread _pictures;
    std::thread _videos;
};
} // namespace Timer
