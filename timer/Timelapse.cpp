#include "timer/Timelapse.h"

#include "camera/Picture.h"
#include "timer/Messages.h"
#include "timer/PictureFiles.h"
#include "timer/StaleTemporaries.h"
#include "timer/VideoAssembly.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Util/TimerTaskAdapter.h>

#include <iostream>

namespace Timer
{
namespace
{
// One write per line, so that lines of several timer threads and the shell
// never interleave mid-line.
void reportError(const std::string& text)
{
    std::cerr << (text + "\n") << std::flush;
}

// Runs the work and returns the text of its error, reported on standard
// error, or an empty text.
template <class Work> std::string reporting(Work work)
{
    std::string error;
    try
    {
        work();
    }
    catch (const Poco::Exception& exc)
    {
        error = exc.displayText();
    }
    catch (const std::exception& exc)
    {
        error = exc.what();
    }
    if (!error.empty())
        reportError(error);
    return error;
}

constexpr std::chrono::milliseconds ownFeedTimeout{5000};
} // namespace

Timelapse::Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
                     Camera::Settings camera, Storage storage)
    : Timelapse(
          start, intervalSnap, intervalCreate, std::move(path), fps,
          std::make_shared<Camera::Feed>(std::move(camera), ownFeedTimeout, Poco::Logger::get("camera")),
          false, std::move(storage))
{
}

Timelapse::Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
                     std::shared_ptr<Camera::Feed> feed, bool holdFeed, Storage storage)
    : _feed(std::move(feed)), _holdFeed(holdFeed), _path(std::move(path)), _fps(fps), _start(start),
      _intervalSnap(intervalSnap), _intervalCreate(intervalCreate), _storage(std::move(storage)),
      _guard(_storage.minFree, _storage.disk, std::cerr)
{
    // Its own memory of bad pictures and of its last video, not one shared
    // with the timelapses its storage settings were copied for.
    _storage.latest.bad = std::make_shared<BadPictures>();
    _storage.latest.last = std::make_shared<LastAssembly>();
    setAndCreatePicPath();
    removeStaleTemporaries(_picPath, std::cerr);
    removeStaleTemporaries(directoryOf(_path), std::cerr);
}

Timelapse::~Timelapse()
{
    stop();
}

void Timelapse::setAndCreatePicPath()
{
    _picPath = _path + ".pictures/";
    // With its parents: a timelapse's folder on a fresh disk is made, as the
    // motion watch's is. A file in the way of the picture directory is
    // still reported.
    Poco::File(directoryOf(_path)).createDirectories();
    Poco::File(_picPath).createDirectory();
}

void Timelapse::start()
{
    // Picture names have no part below the second.
    if (_intervalSnap < 1000)
        reportError(Messages::subSecondPeriod + std::to_string(_intervalSnap) +
                    Messages::subSecondPeriodReason);
    if (_holdFeed)
        _hold = _feed->hold();
    using Adapter = Poco::Util::TimerTaskAdapter<Timelapse>;
    Poco::Util::TimerTask::Ptr createTask = new Adapter(*this, &Timelapse::createTimelapse);
    Poco::Util::TimerTask::Ptr snapTask = new Adapter(*this, &Timelapse::snapPicture);
    _timer.schedule(snapTask, _start, _intervalSnap);
    _timer.schedule(createTask, _start, _intervalCreate);
}

void Timelapse::stop()
{
    _timer.cancel(true);
    _hold.reset();
}

std::optional<DiskSpace::Space> Timelapse::space() const
{
    try
    {
        return _guard.space(directoryOf(_path));
    }
    catch (const Poco::Exception&)
    {
        return std::nullopt;
    }
}

Timelapse::Progress Timelapse::progress() const
{
    std::lock_guard<std::mutex> lock(_progressMutex);
    return _progress;
}

void Timelapse::snapPicture(Poco::Util::TimerTask&)
{
    bool room = true;
    std::string error = reporting([&] { room = _guard.makeRoom(_picPath, _pictureBytes, _path); });
    if (error.empty() && !room)
    {
        error = _guard.refusal(); // and no picture this time
        reportError(error);
    }
    if (error.empty())
    {
        error = reporting(
            [this]
            {
                Picture picture(_feed->shot());
                picture.snap();
                picture.displayDate();
                picture.save(_picPath, "");
            });
    }
    std::lock_guard<std::mutex> lock(_progressMutex);
    if (error.empty())
        ++_progress.taken;
    else
    {
        ++_progress.failed;
        _progress.lastError = error;
    }
}

void Timelapse::createTimelapse(Poco::Util::TimerTask&)
{
    std::string video;
    std::string refusal;
    const std::string error = reporting(
        [&]
        {
            const std::string videoDir = directoryOf(_path);
            removeStaleTemporaries(_picPath, std::cerr);
            removeStaleTemporaries(videoDir, std::cerr);
            const std::vector<PictureFile> pictures = listPictureFiles(_picPath);
            if (!pictures.empty())
                _pictureBytes = pictures.back().size;
            LatestOptions options = _storage.latest;
            options.makeRoom = [&](std::uint64_t bytes)
            {
                refusal = _guard.makeRoom(videoDir, bytes, _path) ? std::string() : _guard.refusal();
                return refusal;
            };
            try
            {
                if (_storage.videos == Videos::latest)
                    video = updateLatestVideo(_picPath, _path, _fps, std::cerr, options).video;
                else
                {
                    // Beside other timelapses that write videos there, and the
                    // guard's removals.
                    DirectoryLock lock(videoDir);
                    std::uint64_t bytes = 4096;
                    for (const PictureFile& picture : pictures)
                        bytes += picture.size + 48;
                    if (pictures.size() >= 2 && !options.makeRoom(bytes).empty())
                        throw Poco::ApplicationException(refusal);
                    video = assembleVideo(_picPath, _path, _fps, std::cerr, _storage.latest.bad.get(),
                                          _storage.latest.last.get())
                                .video;
                }
            }
            catch (const Poco::ApplicationException&)
            {
                if (refusal.empty())
                    throw;
                // Written again once there is room.
                reportError(refusal);
            }
        });
    std::lock_guard<std::mutex> lock(_progressMutex);
    if (!error.empty() || !refusal.empty())
        _progress.lastError = error.empty() ? refusal : error;
    else
        _progress.lastVideo = video;
}
} // namespace Timer
