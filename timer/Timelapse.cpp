#include "timer/Timelapse.h"

#include "camera/Picture.h"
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
                     Camera::Settings camera)
    : Timelapse(
          start, intervalSnap, intervalCreate, std::move(path), fps,
          std::make_shared<Camera::Feed>(std::move(camera), ownFeedTimeout, Poco::Logger::get("camera")),
          false)
{
}

Timelapse::Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
                     std::shared_ptr<Camera::Feed> feed, bool holdFeed)
    : _feed(std::move(feed)), _holdFeed(holdFeed), _path(std::move(path)), _fps(fps), _start(start),
      _intervalSnap(intervalSnap), _intervalCreate(intervalCreate)
{
    setAndCreatePicPath();
}

Timelapse::~Timelapse()
{
    stop();
}

void Timelapse::setAndCreatePicPath()
{
    _picPath = _path + ".pictures/";
    Poco::File(_picPath).createDirectory();
}

void Timelapse::start()
{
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

Timelapse::Progress Timelapse::progress() const
{
    std::lock_guard<std::mutex> lock(_progressMutex);
    return _progress;
}

void Timelapse::snapPicture(Poco::Util::TimerTask&)
{
    const std::string error = reporting(
        [this]
        {
            Picture picture(_feed->shot());
            picture.snap();
            picture.displayDate();
            picture.save(_picPath, "");
        });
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
    const std::string error =
        reporting([&] { video = assembleVideo(_picPath, _path, _fps, std::cerr).video; });
    std::lock_guard<std::mutex> lock(_progressMutex);
    if (error.empty())
        _progress.lastVideo = video;
    else
        _progress.lastError = error;
}
} // namespace Timer
