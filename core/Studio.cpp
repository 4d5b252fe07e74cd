/*
 * Runs the motion watch, the timelapses, single shots and film renders over one camera feed and
 * one set of storage rules. Finished files go to the uploader; with daily films on, timelapse
 * pictures also come back here, and the first picture of a new day queues the film of the day
 * before. Retention asks through a callback what is in use before it removes anything. Running
 * timelapses are guarded by _mutex, the watch and its totals by _motionMutex, the render queue's
 * creation and the last picture days by _renderMutex. These mutexes are not recursive, so a method
 * holding one must not call another that takes it.
 */
#include "core/Studio.h"

#include "camera/Picture.h"
#include "core/Messages.h"
#include "render/FilmNames.h"
#include "render/Messages.h"
#include "timer/PictureFiles.h"
#include "timer/StorageGuard.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

POCO_IMPLEMENT_EXCEPTION(TooManyTimelapsesException, Poco::RuntimeException, "Too many timelapses")

// Told of every finished file: passes it on to the uploader, and tells the
// Studio of timelapse pictures for the daily renders.
class Studio::Finished : public Timer::FinishedFiles
{
public:
    Finished(Studio& studio, std::shared_ptr<Upload::Uploader> uploader)
        : _studio(studio), _uploader(std::move(uploader))
    {
    }
    void finished(Timer::FinishedKind kind, const std::string& path) override
    {
        // There may be no uploader: this object is also installed when only the daily films are
        // on.
        if (_uploader)
            _uploader->finished(kind, path);
        if (kind == Timer::FinishedKind::picture)
            _studio.pictureFinished(path);
    }

private:
    // A plain reference: the Studio's destructor stops the timelapses that report here while the
    // Studio is still whole.
    Studio& _studio;
    std::shared_ptr<Upload::Uploader> _uploader;
};

Studio::Studio(Config config, Poco::Logger& logger)
    : _logger(logger), _name(std::move(config.name)), _home(std::move(config.home)),
      _feed(std::make_shared<Camera::Feed>(std::move(config.camera), config.cameraTimeout, logger)),
      _storage(std::move(config.storage)), _maxRunning(config.maxRunning),
      _motionConfig(std::move(config.motion)), _renderConfig(std::move(config.renders))
{
    // Set from the Studio's own settings, whatever the retention settings held, so that the sweeps
    // look where the watch and the shots write.
    config.retention.motionPath = _motionConfig.path;
    config.retention.shotPath = _home;
    if (!config.retention.disk)
        config.retention.disk = _storage.disk;
    // The callback gathers a fresh picture of what is in use each time it is asked. It takes the
    // three mutexes one after another inside the methods it calls and never holds two of them at
    // once.
    _retention = std::make_unique<Retention>(
        std::move(config.retention), logger,
        [this]
        {
            Retention::Busy busy;
            for (const TimelapseInfo& info : timelapses())
                busy.pictureDirs.insert(info.picPath);
            // The this-> is needed: inside its own initialiser the local name already hides the
            // method.
            const MotionInfo motion = this->motion();
            // The last event known, even one from an earlier watch, draws the line: what starts
            // after its stamp may be the running event. With no event known the stamp is empty,
            // which covers them all.
            if (motion.inEvent)
                busy.eventsAfter = motion.last
                                       ? Poco::DateTimeFormatter::format(motion.last->last, "%Y%m%dT%H%M%S")
                                       : std::string();
            for (std::string& path : waitingUploads())
                busy.queued.insert(std::move(path));
            // Only queued and running films hold their folders; a finished record stays listed but
            // protects nothing. Both folders are named because the film is written beside the
            // picture folder, not in it.
            for (const Render::Record& record : renders())
                if (record.state == Render::State::queued || record.state == Render::State::running)
                {
                    busy.rendering.insert(Timer::directoryOf(record.request.output));
                    busy.rendering.insert(record.request.span.folder);
                }
            return busy;
        });
    if (config.upload)
    {
        // Must be set before the next line, which moves the settings into the uploader.
        config.upload->inUse = [this](const std::string& path) { return growing(path); };
        _uploader = std::make_shared<Upload::Uploader>(std::move(*config.upload), _logger);
        // Remembered for the destructor: an uploader handed in from outside is used but not
        // stopped here.
        _ownsUploader = true;
    }
    else
        _uploader = std::move(config.sharedUploader);
    if (_uploader)
    {
        _storage.finished = _uploader;
        // The lambda holds its own share of the uploader, so the uploader lives as long as
        // retention may ask it.
        _retention->queuedCopies([uploader = _uploader] { return uploader->waiting(); });
    }
    // Takes the uploader's place in the storage settings and forwards to it, so copies are still
    // made. The settings are copied into each timelapse as it starts, so this has to be settled
    // before the first one.
    if (_renderConfig.daily)
        _storage.finished = std::make_shared<Finished>(*this, _uploader);
}

Studio::~Studio()
{
    // First, because the sweeps call back into the timelapses, the watch and the renders that are
    // taken down below. The object itself stays until the members go: the watch may still ask it
    // for room while it stops.
    _retention->stop();
    stopMotion();
    stopTimelapses();
    // After the timelapses, which may queue a day's film as they stop; what
    // is queued then is listed at the next start as not done.
    if (_renders)
        _renders->stop();
    // Last: the videos that the timelapses completed as they stopped are
    // queued by now, and the journal keeps them for the next start.
    if (_uploader && _ownsUploader)
        _uploader->stop();
}

// Whether path is the newest video of a running timelapse that keeps only its latest one.
// stopTimelapse() takes a timelapse off the list before it stops it, so its last video no longer
// counts as growing from then on.
bool Studio::growing(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (const ThreadVector::Entry& entry : _threadVector.timelapses())
        if (entry.timelapse->videos() == Timer::Videos::latest &&
            entry.timelapse->progress().lastVideo == path)
            return true;
    return false;
}

std::vector<std::string> Studio::waitingUploads() const
{
    return _uploader ? _uploader->waiting() : std::vector<std::string>();
}

std::optional<Studio::UploadInfo> Studio::uploads() const
{
    if (!_uploader)
        return std::nullopt;
    UploadInfo info;
    info.remote = _uploader->config().remote;
    info.status = _uploader->status();
    return info;
}

// Returns false, and changes nothing, when a watch is already running.
bool Studio::startMotion()
{
    std::lock_guard<std::mutex> lock(_motionMutex);
    if (_motion)
        return false;
    // Clips and pictures keep the free space timelapses keep.
    Timer::MotionConfig config = _motionConfig;
    config.minFree = _storage.minFree;
    config.disk = _storage.disk;
    // A plain pointer will do: the destructor stops the watch before the retention object is
    // destroyed.
    Retention* retention = _retention.get();
    config.makeRoom = [retention](const std::string& runningFrom, const std::function<bool()>& fits)
    { return retention->makeRoomForMotion(runningFrom, fits); };
    // The uploader itself, not the wrapper for daily films: motion pictures never count towards a
    // timelapse's day. It may be null.
    config.finished = _uploader;
    auto watch = std::make_unique<Timer::MotionWatch>(config, _logger);
    watch->start(*_feed);
    // Stored only once start() has returned, so a start that throws leaves motion off and can be
    // tried again.
    _motion = std::move(watch);
    _logger.information(Messages::motionStarted + (_motionConfig.path.empty() ? "./" : _motionConfig.path));
    return true;
}

bool Studio::stopMotion()
{
    std::lock_guard<std::mutex> lock(_motionMutex);
    if (!_motion)
        return false;
    // Stopped before the summary is read, so that the numbers added to the totals are final.
    _motion->stop();
    const Timer::MotionWatch::Summary summary = _motion->summary();
    // The totals outlive each watch: after 3 events, a stop, a new start and 2 more, motion()
    // reports 5.
    _motionEventsBefore += summary.events;
    // A watch that saw no event leaves the earlier last event standing.
    if (summary.last)
        _lastMotionEventBefore = summary.last;
    _motion.reset();
    _logger.information(Messages::motionStopped + std::to_string(summary.events));
    return true;
}

Studio::MotionInfo Studio::motion() const
{
    std::lock_guard<std::mutex> lock(_motionMutex);
    MotionInfo info;
    info.path = _motionConfig.path;
    try
    {
        // An empty path means the working directory, which the query needs as ".".
        info.space = Timer::DiskSpace::system()->query(info.path.empty() ? "." : info.path);
    }
    catch (const Poco::Exception&)
    {
        // shown as unknown: the folder is made with the first event
    }
    info.events = _motionEventsBefore;
    info.last = _lastMotionEventBefore;
    if (_motion)
    {
        // The running watch counts from its own start, so its events are added to those of the
        // watches before it, and its last event replaces theirs only when it has one.
        const Timer::MotionWatch::Summary summary = _motion->summary();
        info.on = true;
        info.inEvent = summary.inEvent;
        if (summary.inEvent)
            info.eventFirst = summary.eventFirst;
        info.waitingForCamera = _feed->state().kind == Camera::FeedState::Kind::Lost;
        info.events += summary.events;
        if (summary.last)
            info.last = summary.last;
    }
    return info;
}

// Makes a new folder under root and returns its path ending in "/". The label is cut to 40 bytes,
// and what is not a letter, digit, "-" or "_" becomes "_", so no label can add a path separator:
// "My roof/1" gives "20160102T030405Z-My_roof_1/".
std::string Studio::newTimelapseFolder(const std::string& root, const std::string& label)
{
    std::string clean;
    for (const char c : label.substr(0, 40))
        clean += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    const std::string base = root + Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y%m%dT%H%M%SZ") +
                             (clean.empty() ? "" : "-" + clean);
    if (!root.empty())
        Poco::File(root).createDirectories();
    // The first try has no number, later ones end in "-2", "-3" and so on. Only a name already
    // taken leads to another try; a different error, or the thousandth name taken too, throws.
    for (int n = 1;; ++n)
    {
        const std::string folder = n == 1 ? base : base + "-" + std::to_string(n);
        // Atomic: two starts in one second get two folders.
        if (::mkdir(folder.c_str(), 0755) == 0)
            return folder + "/";
        if (errno != EEXIST || n >= 1000)
            throw Poco::CreateFileException(folder, std::strerror(errno));
    }
}

int Studio::startTimelapse(const TimelapseSchedule& schedule, const std::string& path,
                           const std::string& name, std::optional<Timer::Videos> videos)
{
    // A copy, so that a choice of videos made for this timelapse leaves the shared settings alone.
    Timer::Storage storage = _storage;
    if (videos)
        storage.videos = *videos;
    Poco::SharedPtr<Timer::Timelapse> timelapse =
        new Timer::Timelapse(schedule.start, schedule.intervalSnap, schedule.intervalCreate, path,
                             schedule.fps, _feed, schedule.intervalSnap <= holdCameraUpToMs, storage);
    int number = 0;
    {
        // Counted and added under one lock: front ends starting at once
        // never get past the bound together.
        std::lock_guard<std::mutex> lock(_mutex);
        checkRoom();
        // Listed before it is started, so its place under the bound is taken while start() runs
        // outside the lock.
        number = _threadVector.addTimelapse(name, timelapse);
    }
    timelapse->setLabel(Messages::timelapseLabel + std::to_string(number));
    try
    {
        timelapse->start();
    }
    catch (...)
    {
        // A failed start gives its place and its number's entry back before the caller hears of
        // it.
        std::lock_guard<std::mutex> lock(_mutex);
        _threadVector.removeTimelapse(number);
        throw;
    }
    _logger.information(Messages::timelapseStarted + schedule.describe() + ", pictures in " +
                        timelapse->picPath());
    return number;
}

// Lets a caller ask ahead for several timelapses. The answer holds only until the lock is
// released, so startTimelapse() checks again.
void Studio::checkRoomFor(std::size_t count) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    checkRoom(count);
}

// The caller must hold _mutex. With a bound of 4 and 3 running, a count of 1 passes (4 is not over
// 4) and a count of 2 throws.
void Studio::checkRoom(std::size_t count) const
{
    if (_threadVector.timelapses().size() + count > static_cast<std::size_t>(_maxRunning))
        throw TooManyTimelapsesException(Messages::tooManyTimelapses1 + std::to_string(_maxRunning) +
                                         Messages::tooManyTimelapses2);
}

Studio::NewTimelapse Studio::startTimelapseUnder(const std::string& root, const TimelapseRequest& request)
{
    {
        // Before a folder is made for it; checked again as it starts.
        std::lock_guard<std::mutex> lock(_mutex);
        checkRoom();
    }
    const std::string folder = newTimelapseFolder(root, request.name);
    NewTimelapse started;
    try
    {
        started.number =
            startTimelapse(request.schedule, folder,
                           request.name.empty() ? Messages::timelapseName : request.name, request.videos);
    }
    catch (...)
    {
        // Nothing of it stays: its picture folder and itself, when empty.
        ::rmdir((folder + ".pictures").c_str());
        ::rmdir(folder.c_str());
        throw;
    }
    // The folder's bare name, without the root and the closing slash: root "tl/" and folder
    // "tl/20160102T030405Z-roof/" give 25 - 3 - 1 = 21 characters, "20160102T030405Z-roof".
    started.folder = folder.substr(root.size(), folder.size() - root.size() - 1);
    return started;
}

void Studio::stopTimelapse(int number, bool lastVideo)
{
    Poco::SharedPtr<Timer::Timelapse> timelapse;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Taking it off the list under the lock hands it to one caller only; a second stop of the
        // same number gets null and throws below.
        timelapse = _threadVector.removeTimelapse(number);
    }
    if (timelapse.isNull())
        throw Poco::NotFoundException(Messages::noSuchTimelapse + std::to_string(number) +
                                      Messages::isRunning);
    // Outside the lock: a video being written is finished first, and the
    // others need not wait for it.
    timelapse->stop(lastVideo);
    _logger.information(Messages::timelapseStopped + timelapse->picPath());
    // A folder of its own that never got a picture or a video goes with it:
    // rmdir takes only an empty folder.
    std::string folder = timelapse->path();
    // getFileName() is empty for a path that ends in a slash, so the slashes go first; a lone "/"
    // is left as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The order counts: the picture folder lies inside the other, which can only be empty once it
    // is gone. A folder whose name is not of the timelapse form is the user's own and stays, even
    // when empty.
    if (Timer::isTimelapseFolderName(Poco::Path(folder).getFileName()) &&
        ::rmdir(timelapse->picPath().c_str()) == 0 && ::rmdir(folder.c_str()) == 0)
        _logger.information(Messages::timelapseFolderRemoved + folder + "/");
}

void Studio::stopTimelapses()
{
    std::vector<ThreadVector::Entry> entries;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Works on a copy of the list, because stopTimelapse() takes the same mutex and shortens
        // the list itself.
        entries = _threadVector.timelapses();
    }
    for (const ThreadVector::Entry& entry : entries)
    {
        try
        {
            stopTimelapse(entry.number, false);
        }
        catch (const Poco::NotFoundException&)
        {
            // Stopped meanwhile from elsewhere.
        }
    }
}

// Copies the values out under the lock, so that callers can use them at leisure while timelapses
// start and stop.
std::vector<Studio::TimelapseInfo> Studio::timelapses() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<TimelapseInfo> infos;
    for (const ThreadVector::Entry& entry : _threadVector.timelapses())
    {
        const Timer::Timelapse& timelapse = *entry.timelapse;
        TimelapseInfo info;
        info.number = entry.number;
        info.name = entry.name;
        info.startedAt = entry.startedAt;
        info.schedule.start = timelapse.start();
        info.schedule.intervalSnap = timelapse.intervalSnap();
        info.schedule.intervalCreate = timelapse.intervalCreate();
        info.schedule.fps = timelapse.fps();
        info.picPath = timelapse.picPath();
        info.videoPath = timelapse.path();
        info.videos = timelapse.videos();
        info.progress = timelapse.progress();
        info.space = timelapse.space();
        infos.push_back(std::move(info));
    }
    return infos;
}

std::string Studio::takePicture(const std::string& prefix, bool verbose, std::chrono::milliseconds settle)
{
    // The frame is taken before the room is checked, since the check needs its size.
    const Camera::FramePtr frame = _feed->shot(settle);
    // A picture from the shell or the page keeps the free space that
    // timelapses keep; its size is about that of the camera's own JPEG.
    Timer::StorageGuard guard(_storage.minFree, _storage.disk, std::cerr);
    // Stays true when the check throws for a missing folder, so that save() is reached and reports
    // it.
    bool room = true;
    try
    {
        // Asks for 65,536 bytes more than the camera's JPEG: a frame of 2,000,000 bytes needs room
        // for 2,065,536.
        room = guard.fits(Timer::directoryOf(prefix), frame->jpeg().size() + 64 * 1024);
    }
    catch (const Poco::FileException&)
    {
        // A folder that is not there: saving says so, as it always has.
    }
    if (!room)
        throw Timer::NoRoomException(guard.refusal());
    Picture picture(frame);
    picture.setVerbose(verbose);
    picture.snap();
    picture.displayDate();
    picture.save(prefix, "");
    // Reported straight to the uploader, as a shot, so it never starts a daily film.
    if (_uploader)
        _uploader->finished(Timer::FinishedKind::shot, picture.savedFile());
    return picture.savedFile();
}

void Studio::startRetention()
{
    _retention->start();
}

Camera::FeedState Studio::cameraState() const
{
    return _feed->state();
}

void Studio::startRenders()
{
    // A journal left by an earlier run lists what it did not finish; without
    // one, nothing is written until a film is asked for.
    if (!Poco::File(renderJournal()).exists())
        return;
    try
    {
        // Creating the queue is all that is needed here; the reference it returns is not used.
        renderQueue();
    }
    catch (const Poco::Exception& exc)
    {
        // The camera's work goes on; a film asked for says why it cannot be made.
        _logger.error(exc.displayText());
    }
}

std::string Studio::renderJournal() const
{
    // Hidden, beside the timelapse folders: retention and the listings pass it over.
    return _renderConfig.timelapsePath + ".render-journal";
}

// Creates the queue on first use. If that throws, _renders stays empty and the next call tries
// again. Once made the queue is never replaced, so the reference may be used after the lock is
// released.
Render::RenderQueue& Studio::renderQueue()
{
    std::lock_guard<std::mutex> lock(_renderMutex);
    if (!_renders)
    {
        Render::RenderQueue::Config config;
        config.journal = renderJournal();
        _renders = std::make_unique<Render::RenderQueue>(std::move(config), _logger);
    }
    return *_renders;
}

// Gives the picture folder and the folder for the films, both ending in "/". "." stands for the
// home folder; another name must be that of an existing timelapse folder with pictures.
std::pair<std::string, std::string> Studio::renderDirs(const std::string& folder) const
{
    if (folder == ".")
        return {_home + ".pictures/", _home};
    // Only a timelapse folder's own name: nothing asked becomes a path
    // outside the timelapse root.
    if (!Timer::isTimelapseFolderName(folder))
        throw Poco::InvalidArgumentException(Messages::notARenderFolder, folder);
    const std::string videos = _renderConfig.timelapsePath + folder + "/";
    if (!Poco::File(videos + ".pictures").exists())
        throw Poco::NotFoundException(Messages::noSuchFolder, folder);
    return {videos + ".pictures/", videos};
}

// The way back from renderDirs(): with root "tl/", the pictures in
// "tl/20160102T030405Z-roof/.pictures/" give "20160102T030405Z-roof". A folder that fits neither
// form is returned unchanged.
std::string Studio::renderFolderOf(const Render::Record& record) const
{
    const std::string& pictures = record.request.span.folder;
    if (pictures == _home + ".pictures/")
        return ".";
    const std::string& root = _renderConfig.timelapsePath;
    const std::string suffix = "/.pictures/";
    // The size test comes first: it demands at least one character for the name and keeps the
    // subtractions below from wrapping around.
    if (pictures.size() > root.size() + suffix.size() && pictures.compare(0, root.size(), root) == 0 &&
        pictures.compare(pictures.size() - suffix.size(), suffix.size(), suffix) == 0)
        return pictures.substr(root.size(), pictures.size() - root.size() - suffix.size());
    return pictures;
}

Render::Record Studio::startRender(const RenderAsk& ask)
{
    const auto [pictures, videos] = renderDirs(ask.folder);
    Render::Request request;
    // A "-" asks for an open end, which a span expresses as an empty stamp.
    const auto open = [](const std::string& stamp) { return stamp == "-" ? std::string() : stamp; };
    // A day takes precedence: from and to are not looked at when one is given.
    if (!ask.day.empty())
        request.span = Render::daySpan(pictures, ask.day);
    else
        request.span = Render::Span{pictures, open(ask.from), open(ask.to)};
    request.selection = ask.selection;
    request.selection.fps = ask.fps;
    request.fps = ask.fps;
    request.width = ask.width;
    request.quality = _renderConfig.quality;
    request.encoder = _renderConfig.encoder;
    // Throws when the span holds no picture, before anything is written.
    const std::vector<std::string> span = Render::spanPictures(request.span);
    if (!ask.day.empty())
        request.output = videos + Render::dayFilmName(ask.day);
    else
        // Named by the pictures it starts and ends with.
        request.output = videos + Render::spanFilmName(Timer::stampOf(Poco::Path(span.front()).getFileName()),
                                                       Timer::stampOf(Poco::Path(span.back()).getFileName()));
    return queueRender(std::move(request));
}

// Only queued and running renders block a name; a finished film can be asked for again.
Render::Record Studio::queueRender(Render::Request request)
{
    Render::RenderQueue* queue = &renderQueue();
    // Two renders of one name would write over each other's film.
    for (const Render::Record& record : queue->records())
        if ((record.state == Render::State::queued || record.state == Render::State::running) &&
            record.request.output == request.output)
            throw Poco::ExistsException(Messages::renderRunning, request.output);
    return queue->add(request);
}

// Looking never creates the queue: before the first render is asked for, the list is simply empty.
std::vector<Render::Record> Studio::renders() const
{
    std::lock_guard<std::mutex> lock(_renderMutex);
    return _renders ? _renders->records() : std::vector<Render::Record>();
}

std::optional<Render::Record> Studio::render(std::uint64_t id) const
{
    std::lock_guard<std::mutex> lock(_renderMutex);
    return _renders ? _renders->record(id) : std::nullopt;
}

Studio::RenderRemoval Studio::cancelOrRemoveRender(std::uint64_t id)
{
    Render::RenderQueue* queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(_renderMutex);
        queue = _renders.get();
    }
    if (!queue)
        return RenderRemoval::none;
    // One call does one of the two: a render that can be cancelled is cancelled, and only when the
    // queue declines that is its record removed. An id that neither accepts gives none.
    if (queue->cancel(id))
        return RenderRemoval::cancelled;
    return queue->remove(id) ? RenderRemoval::removed : RenderRemoval::none;
}

// Queues the film of the day before when a folder's pictures pass into a new day. If the last
// picture was of 20160102 and this one is of 20160103, the film of 20160102 is queued; later
// pictures of 20160103 find the same day and do nothing.
void Studio::pictureFinished(const std::string& path)
{
    const std::string name = Poco::Path(path).getFileName();
    if (!Timer::isPictureName(name))
        return;
    const std::string dir = Timer::directoryOf(path);
    // The first eight characters are year, month and day, so comparing them as text orders them by
    // date.
    const std::string day = Timer::stampOf(name).substr(0, 8);
    std::string previous;
    {
        // Held for the map alone: queueRender() further down takes the same mutex through
        // renderQueue(), and would block for good if it were still held.
        std::lock_guard<std::mutex> lock(_renderMutex);
        auto found = _lastPictureDay.find(dir);
        if (found != _lastPictureDay.end())
        {
            previous = found->second;
            found->second = day;
        }
        else
            _lastPictureDay[dir] = day;
    }
    if (previous.empty())
    {
        // The first picture since the start: the folder says which day came
        // before it, for a program restarted across midnight.
        try
        {
            for (const std::string& picture : Render::spanPictures(Render::Span{dir, "", ""}))
            {
                // The new picture may be in the folder already, so only earlier days count; the
                // last one found is kept.
                const std::string pictureDay = Timer::stampOf(Poco::Path(picture).getFileName()).substr(0, 8);
                if (pictureDay < day)
                    previous = pictureDay;
            }
        }
        catch (const Poco::Exception&)
        {
            return;
        }
    }
    // Equal days are the usual case. A later previous day, as after the clock was set back, queues
    // nothing either.
    if (previous.empty() || previous >= day)
        return;
    // The film belongs beside the ".pictures/" folder, so a picture in a folder of another name
    // has no place for one. "tl/x/.pictures/" puts it in "tl/x/".
    const std::string suffix = ".pictures/";
    if (dir.size() < suffix.size() || dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    Render::Request request;
    request.span = Render::daySpan(dir, previous);
    request.output = dir.substr(0, dir.size() - suffix.size()) + Render::dayFilmName(previous);
    // Never twice: a film of the day that is there already stays.
    if (Poco::File(request.output.empty() ? "." : request.output).exists())
        return;
    // Frame rate, width and selection are not set here and keep the defaults of Render::Request.
    request.quality = _renderConfig.quality;
    request.encoder = _renderConfig.encoder;
    // A refused film is only logged, so that it does not disturb the timelapse that reported its
    // picture.
    try
    {
        queueRender(request);
        _logger.information(Messages::dailyRenderQueued + request.output);
    }
    catch (const Poco::Exception& exc)
    {
        // A day without a readable picture, or one being made already.
        _logger.warning(Messages::dailyRenderNotQueued + request.output + ": " + exc.displayText());
    }
}
