#include "timer/Timelapse.h"

#include "camera/Picture.h"
#include "timer/VideoAssembly.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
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

template <class Work> void reporting(Work work)
{
    try
    {
        work();
    }
    catch (const Poco::Exception& exc)
    {
        reportError(exc.displayText());
    }
    catch (const std::exception& exc)
    {
        reportError(exc.what());
    }
}
} // namespace

Timelapse::Timelapse(int start, int intervalSnap, int intervalCreate, std::string path, int fps,
                     Camera::Settings camera)
    : _path(std::move(path)), _fps(fps), _start(start), _intervalSnap(intervalSnap),
      _intervalCreate(intervalCreate), _camera(std::move(camera))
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
    using Adapter = Poco::Util::TimerTaskAdapter<Timelapse>;
    Poco::Util::TimerTask::Ptr createTask = new Adapter(*this, &Timelapse::createTimelapse);
    Poco::Util::TimerTask::Ptr snapTask = new Adapter(*this, &Timelapse::snapPicture);
    _timer.schedule(snapTask, _start, _intervalSnap);
    _timer.schedule(createTask, _start, _intervalCreate);
}

void Timelapse::stop()
{
    _timer.cancel(true);
}

void Timelapse::snapPicture(Poco::Util::TimerTask&)
{
    reporting(
        [this]
        {
            Picture picture(_camera);
            picture.snap();
            picture.displayDate();
            picture.save(_picPath, "");
        });
}

void Timelapse::createTimelapse(Poco::Util::TimerTask&)
{
    reporting([this] { assembleVideo(_picPath, _path, _fps, std::cerr); });
}
} // namespace Timer
