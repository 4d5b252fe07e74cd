#include "timer/Timelapse.h"

#include "camera/Picture.h"
#include "timer/Messages.h"
#include "timer/PictureFiles.h"
#include "timer/StaleTemporaries.h"
#include "timer/VideoAssembly.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <iostream>
#include <map>
#include <vector>

namespace Timer
{
namespace
{
std::string utcNow()
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%d %H:%M:%S UTC");
}

// "Timelapse 1: 12 pictures missed …", the singular for one.
std::string countLine(const std::string& label, int count, const char* one, const char* many)
{
    return label + ": " + std::to_string(count) + (count == 1 ? one : many);
}

// One write per line, time-stamped, so that lines of several threads and the
// shell never interleave mid-line and a log on a card says when.
void reportLine(const std::string& text)
{
    std::cerr << (utcNow() + " " + text + "\n") << std::flush;
}

// A stream whose lines go to reportLine, each thread's built apart from the
// others', for the writers that take a stream (the storage guard, the video
// assembly, the removal of stale temporaries).
class StampedLines : public std::streambuf
{
protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        std::lock_guard<std::mutex> lock(_mutex);
        std::string& line = _lines[std::this_thread::get_id()];
        if (c == '\n')
        {
            reportLine(line);
            _lines.erase(std::this_thread::get_id());
        }
        else
            line += static_cast<char>(c);
        return c;
    }

private:
    std::mutex _mutex;
    std::map<std::thread::id, std::string> _lines;
};

class StampedStream : public std::ostream
{
public:
    StampedStream() : std::ostream(&_lines) {}

private:
    StampedLines _lines;
};

// Runs the work and returns the text of its error, or an empty text.
template <class Work> std::string failure(Work work)
{
    try
    {
        work();
    }
    catch (const Poco::Exception& exc)
    {
        return exc.displayText();
    }
    catch (const std::exception& exc)
    {
        return exc.what();
    }
    return {};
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
      _log(std::make_unique<StampedStream>()), _guard(_storage.minFree, _storage.disk, *_log),
      _videoGuard(_storage.minFree, _storage.disk, *_log)
{
    // Its own memory of bad pictures and of its last video, not one shared
    // with the timelapses its storage settings were copied for.
    _storage.latest.bad = std::make_shared<BadPictures>();
    _storage.latest.last = std::make_shared<LastAssembly>();
    _storage.latest.changes = std::make_shared<ReportedChanges>();
    setAndCreatePicPath();
    removeStaleTemporaries(_picPath, *_log);
    removeStaleTemporaries(directoryOf(_path), *_log);
}

Timelapse::~Timelapse()
{
    stop(false);
}

void Timelapse::report(const std::string& text) const
{
    reportLine(text);
}

std::string Timelapse::makeRoom(StorageGuard& guard, const std::string& dir, std::uint64_t bytes)
{
    return guard.makeRoom(dir, bytes, _path) ? std::string() : guard.refusal();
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
    if (_intervalSnap < 1000)
        report(Messages::subSecondPeriod + std::to_string(_intervalSnap) + Messages::subSecondPeriodReason);
    if (_holdFeed)
        _hold = _feed->hold();
    std::lock_guard<std::mutex> lock(_runMutex);
    if (_started)
        return;
    _started = true;
    const Clock::time_point first = Clock::now() + std::chrono::milliseconds(_start);
    Clock::time_point firstPicture = first;
    if (_intervalSnap % 1000 == 0)
    {
        // A tenth of a second past the second of the wall clock.
        const auto intoSecond = Poco::Timestamp().epochMicroseconds() % 1000000;
        const auto target =
            (100000 - (intoSecond + std::int64_t(_start) * 1000) % 1000000 + 1000000) % 1000000;
        firstPicture += std::chrono::microseconds(target);
    }
    _pictures = std::thread(&Timelapse::runPictures, this, firstPicture);
    _videos = std::thread(&Timelapse::runVideos, this, first);
}

void Timelapse::stop(bool lastVideo)
{
    {
        std::lock_guard<std::mutex> lock(_runMutex);
        _stopPictures = true;
    }
    _wake.notify_all();
    if (_pictures.joinable())
        _pictures.join();
    {
        std::lock_guard<std::mutex> lock(_runMutex);
        if (!_stopVideos)
            _lastVideo = lastVideo;
        _stopVideos = true;
    }
    _wake.notify_all();
    if (_videos.joinable())
        _videos.join();
    _hold.reset();
}

void Timelapse::runPictures(Clock::time_point first)
{
    const Clock::duration period = std::chrono::milliseconds(_intervalSnap);
    std::int64_t k = 0;
    std::unique_lock<std::mutex> lock(_runMutex);
    while (true)
    {
        const Clock::time_point due = first + k * period;
        if (_wake.wait_until(lock, due, [this] { return _stopPictures; }))
            return;
        const Clock::time_point now = Clock::now();
        if (now >= due + period)
        {
            // Too late for this one and any other whose time has passed:
            // they are skipped, and the next keeps the grid.
            const std::int64_t late = (now - due) / period;
            k += late;
            std::lock_guard<std::mutex> progress(_progressMutex);
            _progress.skipped += static_cast<int>(late);
            continue;
        }
        lock.unlock();
        snapPicture();
        lock.lock();
        ++k;
    }
}

void Timelapse::runVideos(Clock::time_point first)
{
    const Clock::duration period = std::chrono::milliseconds(_intervalCreate);
    Clock::time_point due = first;
    std::unique_lock<std::mutex> lock(_runMutex);
    while (!_wake.wait_until(lock, due, [this] { return _stopVideos; }))
    {
        lock.unlock();
        createTimelapse();
        lock.lock();
        // Periods that passed while the video was made are not made up for.
        due += period;
        const Clock::time_point now = Clock::now();
        if (due < now)
            due += ((now - due) / period + 1) * period;
    }
    const bool last = _lastVideo;
    lock.unlock();
    bool newPictures = false;
    {
        std::lock_guard<std::mutex> progress(_progressMutex);
        newPictures = _progress.taken > _takenAtLastVideo;
    }
    if (last && newPictures)
        createTimelapse();
    // The timelapse stops: its growing video is complete now.
    if (_storage.finished && !_growingVideo.empty() && Poco::File(_growingVideo).exists())
        _storage.finished->finished(FinishedKind::video, _growingVideo);
    _growingVideo.clear();
}

void Timelapse::announceVideo(const std::string& video)
{
    if (!_storage.finished || video.empty())
        return;
    if (_storage.videos == Videos::all)
    {
        // Each period writes a complete video of its own; one that the
        // period found the same as the last is not told twice.
        if (video != _announcedVideo)
            _storage.finished->finished(FinishedKind::video, video);
        _announcedVideo = video;
        return;
    }
    // A growing video keeps its first stamp ("<first> - <last>.avi") and
    // is renamed as it grows: another first stamp means that its segment
    // closed (full, or no room beside it) and a new one began.
    const auto first = [](const std::string& path)
    {
        const std::string name = path.substr(path.rfind('/') + 1);
        return name.substr(0, name.find(" - "));
    };
    if (!_growingVideo.empty() && first(_growingVideo) != first(video) && Poco::File(_growingVideo).exists())
        _storage.finished->finished(FinishedKind::video, _growingVideo);
    _growingVideo = video;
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

void Timelapse::snapPicture()
{
    std::string refusal;
    std::string error = failure([&] { refusal = makeRoom(_guard, _picPath, _pictureBytes); });
    // No picture this time.
    const bool refused = error.empty() && !refusal.empty();
    bool lost = false;
    bool secondTaken = false;
    std::string saved;
    if (error.empty() && !refused)
    {
        error = failure(
            [&]
            {
                Camera::FramePtr frame;
                try
                {
                    frame = _feed->shot();
                }
                catch (const Poco::ApplicationException&)
                {
                    lost = true;
                    return;
                }
                if (!frame)
                {
                    lost = true;
                    return;
                }
                Picture picture(frame);
                picture.setWaitForFreeName(false);
                picture.snap();
                picture.displayDate();
                try
                {
                    picture.save(_picPath, "");
                    saved = picture.savedFile();
                }
                catch (const Poco::FileExistsException&)
                {
                    // The picture before was late and took this second.
                    secondTaken = true;
                }
            });
    }

    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(_progressMutex);
        if (refused)
        {
            // One line when the disk runs full, not one a picture: a full
            // card at a picture a second would fill the log with the rest.
            ++_progress.failed;
            if (_refusedPictures++ == 0)
                lines.push_back(refusal);
            _progress.lastError = utcNow() + " " + refusal;
        }
        else if (lost)
        {
            ++_progress.missed;
            ++_missedInOutage;
            if (!_progress.cameraLost)
            {
                _progress.cameraLost = true;
                lines.push_back(std::string(Messages::cameraLost) + _label + Messages::cameraLostMissing);
                _progress.lastError = utcNow() + " " + lines.back();
            }
        }
        else if (secondTaken)
            ++_progress.skipped;
        else if (error.empty())
        {
            ++_progress.taken;
            if (_progress.cameraLost)
            {
                lines.push_back(
                    countLine(_label, _missedInOutage, Messages::pictureMissed, Messages::picturesMissed));
                _missedInOutage = 0;
                _progress.cameraLost = false;
            }
            if (_refusedPictures > 0)
            {
                lines.push_back(countLine(_label, _refusedPictures, Messages::pictureNotSaved,
                                          Messages::picturesNotSaved));
                _refusedPictures = 0;
            }
            _progress.lastError.clear();
        }
        else
        {
            ++_progress.failed;
            _progress.lastError = utcNow() + " " + error;
            lines.push_back(error);
        }
    }
    for (const std::string& line : lines)
        report(line);
    if (_storage.finished && !saved.empty())
        _storage.finished->finished(FinishedKind::picture, saved);
}

void Timelapse::createTimelapse()
{
    std::string video;
    std::string refusal;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(_progressMutex);
        _takenAtLastVideo = _progress.taken;
    }
    const std::string error = failure(
        [&]
        {
            const std::string videoDir = directoryOf(_path);
            removeStaleTemporaries(_picPath, *_log);
            removeStaleTemporaries(videoDir, *_log);
            const std::vector<PictureFile> pictures = listPictureFiles(_picPath);
            if (!pictures.empty())
                _pictureBytes = pictures.back().size;
            LatestOptions options = _storage.latest;
            options.makeRoom = [&](std::uint64_t bytes)
            {
                refusal = makeRoom(_videoGuard, videoDir, bytes);
                return refusal;
            };
            try
            {
                if (_storage.videos == Videos::latest)
                    video = updateLatestVideo(_picPath, _path, _fps, *_log, options).video;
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
                    video = assembleVideo(_picPath, _path, _fps, *_log, _storage.latest.bad.get(),
                                          _storage.latest.last.get())
                                .video;
                }
            }
            catch (const Poco::ApplicationException& exc)
            {
                if (exc.message() == Messages::lessThanTwoPictures)
                {
                    // Not an error: the second picture has not come yet.
                    waiting = true;
                    return;
                }
                if (refusal.empty())
                    throw;
                // Written again once there is room; said once, as the
                // pictures' refusals are.
                if (_refusedVideos++ == 0)
                    report(refusal);
            }
        });
    if (error.empty() && !waiting)
        announceVideo(video);
    // Only this thread sets the flag: it cannot change before the update below.
    const bool wasWaiting = progress().waitingForPictures;
    // Said once when the wait begins, not at every period until the second
    // picture comes: a timelapse of hours would repeat it for hours.
    if (waiting && !wasWaiting)
        report(Messages::lessThanTwoPictures);
    else if (!waiting && !error.empty())
        report(error);
    std::lock_guard<std::mutex> lock(_progressMutex);
    _progress.waitingForPictures = waiting;
    if (!error.empty() || !refusal.empty())
        _progress.lastError = utcNow() + " " + (error.empty() ? refusal : error);
    else if (!waiting)
    {
        if (!video.empty())
        {
            _progress.lastVideo = video;
            ++_progress.videos;
            if (_refusedVideos > 0)
            {
                report(countLine(_label, _refusedVideos, Messages::videoNotSaved, Messages::videosNotSaved));
                _refusedVideos = 0;
            }
        }
        // A video's error is over when a video is made; the camera's and
        // a full disk's for pictures when a picture is.
        if (!_progress.cameraLost && _refusedPictures == 0)
            _progress.lastError.clear();
    }
}
} // namespace Timer
