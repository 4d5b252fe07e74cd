#include "timer/Timelapse.h"

#include "camera/Picture.h"
#include "timer/Messages.h"
#include "timer/PictureFiles.h"
#include "timer/StaleTemporaries.h"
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
                     Camera::Settings camera, Storage storage)
    : _path(std::move(path)), _fps(fps), _start(start), _intervalSnap(intervalSnap),
      _intervalCreate(intervalCreate), _camera(std::move(camera)), _storage(std::move(storage)),
      _guard(_storage.minFree, _storage.disk, std::cerr)
{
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
    Poco::File(_picPath).createDirectory();
}

void Timelapse::start()
{
    // Picture names have no part below the second.
    if (_intervalSnap < 1000)
        reportError(Messages::subSecondPeriod + std::to_string(_intervalSnap) +
                    Messages::subSecondPeriodReason);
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
            if (!_guard.makeRoom(_picPath, _pictureBytes, _path))
            {
                reportError(_guard.refusal()); // and no picture this time
                return;
            }
            Picture picture(_camera);
            picture.snap();
            picture.displayDate();
            picture.save(_picPath, "");
        });
}

void Timelapse::createTimelapse(Poco::Util::TimerTask&)
{
    reporting(
        [this]
        {
            const std::string videoDir = directoryOf(_path);
            removeStaleTemporaries(_picPath, std::cerr);
            removeStaleTemporaries(videoDir, std::cerr);
            const std::vector<PictureFile> pictures = listPictureFiles(_picPath);
            if (!pictures.empty())
                _pictureBytes = pictures.back().size;
            bool refused = false;
            LatestOptions options = _storage.latest;
            options.makeRoom = [&](std::uint64_t bytes)
            {
                refused = !_guard.makeRoom(videoDir, bytes, _path);
                return refused ? _guard.refusal() : std::string();
            };
            try
            {
                if (_storage.videos == Videos::latest)
                    updateLatestVideo(_picPath, _path, _fps, std::cerr, options);
                else
                {
                    // Beside other timelapses that write videos there, and the
                    // guard's removals.
                    DirectoryLock lock(videoDir);
                    std::uint64_t bytes = 4096;
                    for (const PictureFile& picture : pictures)
                        bytes += picture.size + 48;
                    if (pictures.size() >= 2 && !options.makeRoom(bytes).empty())
                        throw Poco::ApplicationException(_guard.refusal());
                    assembleVideo(_picPath, _path, _fps, std::cerr);
                }
            }
            catch (const Poco::ApplicationException&)
            {
                if (!refused)
                    throw;
                reportError(_guard.refusal()); // the video is written again once there is room
            }
        });
}
} // namespace Timer
