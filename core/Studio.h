#pragma once

#include "camera/Feed.h"
#include "core/Retention.h"
#include "core/TimelapseSchedule.h"
#include "render/RenderQueue.h"
#include "timer/MotionWatch.h"
#include "timer/ThreadVector.h"
#include "timer/Timelapse.h"
#include "upload/Uploader.h"

#include <Poco/Exception.h>
#include <Poco/SharedPtr.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco
{
class Logger;
}

// A timelapse refused because timelapse.max-running of them run already:
// every front end says so with its text (a 429 from the API).
POCO_DECLARE_EXCEPTION(, TooManyTimelapsesException, Poco::RuntimeException)

// The one owner of the running work: the camera feed, the timelapses and the
// motion watch. The
// shell, the command-line options and the web interface call these
// operations and hold no logic of their own, so each can be driven from
// any thread.
class Studio
{
public:
    struct Config
    {
        // The camera's name in the front ends' addresses, topics and lines.
        std::string name = "camera";
        // Where its pictures from the front ends go, and the timelapses the
        // shell starts: "" (the working directory) or ending in "/".
        std::string home;
        Camera::Settings camera;
        std::chrono::milliseconds cameraTimeout{5000};
        Timer::Storage storage;     // of every timelapse
        Timer::MotionConfig motion; // for every motion watch started
        // Timelapses that may run at once, whoever starts them: each holds
        // threads, and a front end open to a network must not be able to
        // start them without end.
        int maxRunning = 8;
        // What is kept of the media, and loop recording for the motion
        // watch; its motion path is the watch's.
        Retention::Config retention;
        // Copies of finished files off the board; none: no copies.
        std::optional<Upload::Config> upload;
        // Or a queue of copies shared with other cameras' Studios, which its
        // owner stops after them.
        std::shared_ptr<Upload::Uploader> sharedUploader;
        // Films of timelapse pictures.
        struct Renders
        {
            std::string timelapsePath; // the timelapse folders' root: "" or ending in "/"
            std::string encoder = "auto";
            int quality = 23;
            // Each timelapse's finished UTC day becomes "<folder>/<day>.mp4".
            bool daily = false;
        } renders;
    };

    // A film asked for by a front end.
    struct RenderAsk
    {
        // "." for the camera's home's .pictures/ (the shell's timelapses),
        // else a timelapse folder's name under timelapse.path.
        std::string folder = ".";
        std::string from; // a UTC stamp, or "" (or "-") for the first picture
        std::string to;   // a UTC stamp, or "" (or "-") for the last picture
        std::string day;  // a UTC day "YYYYMMDD" in place of from and to
        Render::Selection selection;
        int fps = 24;
        int width = 0; // 0: the pictures'
    };
    enum class RenderRemoval
    {
        none,      // no such render
        cancelled, // it was queued or running
        removed    // it had ended: its record is forgotten, its film kept
    };

    struct TimelapseInfo
    {
        int number = 0;        // from 1, in start order, never reused
        std::string name;      // "Test" for those started from the shell
        std::string startedAt; // local basic ISO time, e.g. 20160102T040405
        TimelapseSchedule schedule;
        std::string picPath;   // the picture directory, ending in "/"
        std::string videoPath; // the prefix of the videos ("" or a directory ending in "/")
        Timer::Videos videos = Timer::Videos::all; // latest: one video that grows at every period
        Timer::Timelapse::Progress progress;
        std::optional<Timer::DiskSpace::Space> space; // of the videos' filesystem
    };

    // The motion watch, for status lines and pages.
    struct MotionInfo
    {
        bool on = false;
        bool inEvent = false;
        std::optional<Poco::Timestamp> eventFirst; // the first motion of the running event
        bool waitingForCamera = false;             // on, and the camera is lost
        int events = 0;                            // ended events since the program started, over every watch
        std::optional<Timer::MotionWatch::Event> last; // the last ended event
        std::string path; // where the events' pictures and clips go ("" or ending in "/")
        std::optional<Timer::DiskSpace::Space> space; // of that path's filesystem
    };

    Studio(Config config, Poco::Logger& logger);
    // Stops the motion watch (a running event's clip is completed) and
    // every timelapse (a running picture or video is finished), then the
    // feed.
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // Starts a timelapse whose videos go to path (empty: the working
    // directory) and its pictures to path + ".pictures/"; returns its number.
    // Throws a framework file exception when the picture directory cannot be
    // created, and TooManyTimelapsesException when maxRunning run already.
    // videos, when given, overrides the configured kind of videos.
    int startTimelapse(const TimelapseSchedule& schedule, const std::string& path,
                       const std::string& name = "Test", std::optional<Timer::Videos> videos = std::nullopt);
    // Creates a folder of its own under root ("" or ending in "/") for a
    // timelapse that starts now, named by the UTC time,
    // "20160102T030405Z", and "-" with the label when given: the label's
    // letters, digits, '-' and '_' (others become '_', at most 40 kept),
    // so that it stays one harmless path component. A name taken gets
    // "-2", "-3"... Returns the folder ending in "/". Throws
    // Poco::CreateFileException when it cannot be created.
    static std::string newTimelapseFolder(const std::string& root, const std::string& label);
    struct NewTimelapse
    {
        int number = 0;
        std::string folder; // its name under root, without the "/"
    };
    // Starts the timelapse asked for in a new folder of its own under root
    // (see newTimelapseFolder, named by the request's name), so that its
    // videos hold its own pictures and nothing of others before it. When it
    // cannot start, the folders made for it are removed again if empty, and
    // the framework exception is thrown.
    NewTimelapse startTimelapseUnder(const std::string& root, const TimelapseRequest& request);
    // Stops the timelapse after its running picture and video and forgets
    // it; with lastVideo, the pictures taken since its last video go into
    // one more. Throws Poco::NotFoundException for a number that is not
    // running.
    void stopTimelapse(int number, bool lastVideo = true);
    // Stops every timelapse without a last video, as the program ends: a
    // service restarted does not make a video each time.
    void stopTimelapses();
    std::vector<TimelapseInfo> timelapses() const;
    // Throws TooManyTimelapsesException when count more timelapses would
    // be more than may run at once: for the schedules of the options,
    // refused before any of them starts.
    void checkRoomFor(std::size_t count) const;

    // Starts the motion watch on the feed with the configured settings;
    // false when it was already on. Throws Poco::ApplicationException when
    // its thread cannot start.
    bool startMotion();
    // Stops the watch, completing a running event's clip and picture; false
    // when it was off.
    bool stopMotion();
    MotionInfo motion() const;

    // Takes a dated picture into prefix + "IMG_<UTC stamp>.jpg" and returns
    // the file's path. settle is the pause after opening a closed camera.
    // Throws Poco::ApplicationException "Camera could not be opened!",
    // Poco::LogicException "Frame is empty!", Poco::WriteFileException, and
    // Timer::NoRoomException (an application exception) when the free space
    // kept by storage.min-free has no room for it.
    std::string takePicture(const std::string& prefix, bool verbose = false,
                            std::chrono::milliseconds settle = std::chrono::milliseconds(0));

    // Starts retention's sweeps (the first now, then every period), for a
    // program that runs on; a single shot needs none.
    void startRetention();
    Retention& retention() { return *_retention; }
    Retention::Status retentionStatus() const { return _retention->status(); }
    // The queue of copies off the board, or nothing when none are made.
    struct UploadInfo
    {
        std::string remote;
        Upload::Uploader::Status status;
    };
    std::optional<UploadInfo> uploads() const;
    // The files whose copies are still to be made (empty without uploads),
    // as their paths were told.
    std::vector<std::string> waitingUploads() const;

    // Opens the renders' journal when an earlier run left one, listing what
    // it did not finish, and starts their thread; else they start with the
    // first film asked for. For a program that runs on; a journal that
    // cannot be read or written is logged, and refuses each film asked for.
    void startRenders();
    // Queues a film of the ask's span, written beside the folder's videos
    // as "<first>_<last>.mp4", or "<day>.mp4" for a day. Throws
    // Poco::InvalidArgumentException for a value out of range or a span
    // without pictures, Poco::NotFoundException for a folder that is not
    // there, Poco::ExistsException while a film of the same name is being
    // made, and a framework file exception when the journal cannot be
    // written.
    Render::Record startRender(const RenderAsk& ask);
    std::vector<Render::Record> renders() const;
    std::optional<Render::Record> render(std::uint64_t id) const;
    RenderRemoval cancelOrRemoveRender(std::uint64_t id);
    // The folder a render's pictures came from, as a front end names it:
    // "." or the timelapse folder's name.
    std::string renderFolderOf(const Render::Record& record) const;

    const std::string& name() const { return _name; }
    const std::string& home() const { return _home; }
    // The root of the timelapse folders: "" or ending in "/".
    const std::string& timelapsePath() const { return _renderConfig.timelapsePath; }
    // Where the motion watch's events go: "" or ending in "/".
    const std::string& motionPath() const { return _motionConfig.path; }

    // Whether path is the growing video of a running timelapse.
    bool growing(const std::string& path) const;

    Camera::FeedState cameraState() const;
    Camera::Feed& feed() { return *_feed; }
    const Camera::Settings& cameraSettings() const { return _feed->settings(); }

    // A timelapse keeps the camera open while it runs when its pictures come
    // at most this far apart: opening the camera and letting its exposure
    // settle would otherwise take much of every period.
    static constexpr int holdCameraUpToMs = 2000;

private:
    class Finished;
    // A picture of a timelapse was finished: with daily renders, the first
    // picture of a new UTC day queues the film of the day before.
    void pictureFinished(const std::string& path);
    // The picture and video directories of a front end's folder name.
    std::pair<std::string, std::string> renderDirs(const std::string& folder) const;
    Render::Record queueRender(Render::Request request);
    std::string renderJournal() const;
    // The queue, opened the first time it is needed.
    Render::RenderQueue& renderQueue();

    // checkRoomFor with _mutex held.
    void checkRoom(std::size_t count = 1) const;

    Poco::Logger& _logger;
    const std::string _name;
    const std::string _home;
    // Told of every finished file by the motion watch, the timelapses and
    // takePicture; stopped after them.
    std::shared_ptr<Upload::Uploader> _uploader;
    bool _ownsUploader = false;
    std::shared_ptr<Camera::Feed> _feed;
    Timer::Storage _storage;
    const int _maxRunning;
    mutable std::mutex _mutex;
    ThreadVector _threadVector;

    const Timer::MotionConfig _motionConfig;
    // Held while the watch starts or stops, so that a stop that completes a
    // clip and a start from another front end do not overlap.
    mutable std::mutex _motionMutex;
    std::unique_ptr<Timer::MotionWatch> _motion;
    int _motionEventsBefore = 0; // of watches stopped earlier
    std::optional<Timer::MotionWatch::Event> _lastMotionEventBefore;

    const Config::Renders _renderConfig;
    mutable std::mutex _renderMutex;                    // of the two below
    std::map<std::string, std::string> _lastPictureDay; // by picture directory
    std::unique_ptr<Render::RenderQueue> _renders;

    // Last in, first out: its thread asks the members above what runs, and
    // the motion watch asks it for room.
    std::unique_ptr<Retention> _retention;
};
