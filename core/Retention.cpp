/*
 * Keeps the camera's folders within their age and size limits by removing old files, on a thread
 * that sweeps once per period, and frees room for motion recording on request. A sweep asks the
 * owner what is busy, takes _mutex, and then goes through motion events, whole timelapse folders,
 * timelapse pictures and shots, which spend one shared budget of removals. The passes work on
 * listings cached by scan(), which they correct after a removal. Names carry stamps with the year
 * first, so comparing text compares times, and a marker file beside an item exempts it.
 */
#include "core/Retention.h"

#include "core/Messages.h"
#include "media/AviFrames.h"
#include "media/Descriptor.h"
#include "media/OdmlAvi.h"
#include "render/FilmNames.h"
#include "timer/PictureFiles.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// markerLength has to match this text: scan() cuts that many characters off "a.avi.keep" to learn
// that "a.avi" is kept.
constexpr const char* marker = ".keep";
constexpr std::size_t markerLength = 5;

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The stamp of names ("20160102T030405") of the moment days before now.
std::string cutoffOf(const std::optional<double>& days, const Poco::Timestamp& now)
{
    if (!days)
        return std::string();
    // Fractions count: 0.5 days become 43200000000 microseconds, the unit of Poco::Timestamp.
    const auto micros = static_cast<Poco::Timestamp::TimeDiff>(std::llround(*days * 86400e6));
    return Poco::DateTimeFormatter::format(now - micros, "%Y%m%dT%H%M%S");
}

std::string days(double value)
{
    return Poco::NumberFormatter::format(value) + " days";
}

} // namespace

Retention::Retention(Config config, Poco::Logger& logger, BusyFunction busy)
    : _config(std::move(config)), _logger(logger), _busy(std::move(busy)),
      _disk(_config.disk ? _config.disk : Timer::DiskSpace::system())
{
}

// A std::thread still joinable when destroyed ends the program, so the thread is stopped first.
Retention::~Retention()
{
    stop();
}

void Retention::start()
{
    std::lock_guard<std::mutex> lock(_threadMutex);
    if (_thread.joinable())
        return;
    _stopping = false;
    _thread = std::thread([this] { run(); });
}

void Retention::stop()
{
    {
        // Set under the mutex, so that run() cannot miss it between checking the flag and going to
        // sleep.
        std::lock_guard<std::mutex> lock(_threadMutex);
        _stopping = true;
    }
    _wake.notify_all();
    // Joined without the lock, which run() needs once more to see the flag; a sweep under way is
    // finished first.
    if (_thread.joinable())
        _thread.join();
}

void Retention::run()
{
    std::unique_lock<std::mutex> lock(_threadMutex);
    while (!_stopping)
    {
        lock.unlock();
        // An exception leaving a thread's function would end the program; a failed sweep is logged
        // and tried again after the period.
        try
        {
            sweep();
        }
        catch (const Poco::Exception& exc)
        {
            _logger.error(exc.displayText());
        }
        catch (const std::exception& exc)
        {
            _logger.error(exc.what());
        }
        lock.lock();
        _wake.wait_for(lock, _config.period, [this] { return _stopping; });
    }
}

// Returns the cached listing of dir, read anew unless the folder's modification time is unchanged
// and trusted. Names are appended to dir as it is, so it ends in "/" or is empty for the working
// folder. A folder that is missing or cannot be opened gives an empty listing, not an error.
Retention::Folder& Retention::scan(const std::string& dir)
{
    Folder& folder = _folders[dir];
    struct stat status;
    // The folder itself may be a link the owner made; what lies inside is
    // never followed.
    if (::stat(dir.empty() ? "." : dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        folder = Folder();
        return folder;
    }
    const std::int64_t modified = nanoseconds(status.st_mtim);
    if (folder.trusted && folder.modified == modified)
        return folder;
    struct timespec started;
    ::clock_gettime(CLOCK_REALTIME, &started);
    DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!handle)
    {
        folder = Folder();
        return folder;
    }
    std::map<std::string, Entry> entries;
    std::set<std::string> kept;
    while (const dirent* item = ::readdir(handle))
    {
        const std::string name = item->d_name;
        if (endsWith(name, marker) && name.size() > markerLength)
        {
            kept.insert(name.substr(0, name.size() - markerLength));
            continue;
        }
        const bool picture = Timer::isPictureName(name);
        // Films count as videos do; one being written has a hidden
        // temporary name until it is whole.
        const bool video = Timer::isVideoName(name) || Render::isFilmName(name);
        const bool sub = name == ".pictures" || Timer::isTimelapseFolderName(name);
        if (!picture && !video && !sub)
            continue;
        const auto known = folder.entries.find(name);
        if (!sub && known != folder.entries.end() && !known->second.directory)
        {
            // The program writes a file once under its name: a picture is
            // renamed into place whole, and a growing video is renamed to
            // its new last stamp each time it grows.
            entries.emplace(name, known->second);
            continue;
        }
        if (::lstat((dir + name).c_str(), &status) != 0)
            continue;
        if (S_ISLNK(status.st_mode))
        {
            const std::string line = Timer::skippedLinkLine(dir + name);
            if (!line.empty())
                _logger.warning(line);
            continue;
        }
        if (S_ISREG(status.st_mode) && !sub)
            entries.emplace(name, Entry{static_cast<std::uint64_t>(status.st_size), false});
        else if (S_ISDIR(status.st_mode) && sub)
            entries.emplace(name, Entry{0, true});
    }
    ::closedir(handle);
    folder.entries.swap(entries);
    folder.kept.swap(kept);
    folder.events.reset();
    // The time read before the listing is stored, so a change made meanwhile shows as a difference
    // at the next scan. A folder changed one second before the listing is read again next time,
    // one changed three seconds before is trusted.
    folder.modified = modified;
    // A change within the clock's tick of the listing could leave the time
    // as it was: only a folder left alone for a while is taken as unchanged.
    folder.trusted = modified < nanoseconds(started) - 2000000000LL;
    return folder;
}

// Groups the files of a folder into events, each a clip with its picture, a clip alone or a
// picture alone, oldest first, and caches them until the listing changes. A clip's name holds its
// first stamp in characters 0 to 14 and its last in 18 to 32.
const std::vector<Retention::Event>& Retention::events(Folder& folder) const
{
    if (folder.events)
        return *folder.events;
    std::vector<Event> events;
    std::map<std::string, std::size_t> byFirst;
    for (const auto& [name, entry] : folder.entries)
        if (Timer::isVideoName(name))
        {
            byFirst[name.substr(0, 15)] = events.size();
            events.push_back({name.substr(0, 15), name, "", entry.size, folder.kept.count(name) > 0});
        }
    // An event's picture is of a moment between its first and last motion.
    for (const auto& [name, entry] : folder.entries)
        if (Timer::isPictureName(name))
        {
            const std::string stamp = Timer::stampOf(name);
            // Finds the last clip that starts at or before the picture: with clips from 030000 and
            // 040000, a picture of 033000 steps back from the second to the first, and belongs to
            // it if that clip ends at 033000 or later.
            auto clip = byFirst.upper_bound(stamp);
            if (clip != byFirst.begin())
            {
                Event& event = events[(--clip)->second];
                // A clip takes one picture; a further one in its span becomes an event of its own.
                if (event.picture.empty() && stamp <= event.clip.substr(18, 15))
                {
                    event.picture = name;
                    event.bytes += entry.size;
                    // A marker on either file keeps both.
                    event.kept = event.kept || folder.kept.count(name) > 0;
                    continue;
                }
            }
            events.push_back({stamp, "", name, entry.size, folder.kept.count(name) > 0});
        }
    // Lone pictures were added behind the clips, and the removals rely on the oldest being first.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.stamp < b.stamp; });
    folder.events = std::move(events);
    return *folder.events;
}

// A limit in bytes is taken as it is; otherwise limit.of() works it out from the volume's total
// size. When the disk cannot be queried the largest number comes back, so that nothing is removed
// for its size.
std::uint64_t Retention::limitOf(const Timer::MinFree& limit, const std::string& dir)
{
    if (limit.bytes > 0)
        return limit.bytes;
    try
    {
        return limit.of(_disk->query(dir.empty() ? "." : dir).total);
    }
    catch (const Poco::Exception&)
    {
        return std::numeric_limits<std::uint64_t>::max();
    }
}

// The entries are stamped as they are added, so the oldest are in front, where sweep() drops them
// after a day.
void Retention::count(Which which, std::uint64_t bytes)
{
    _removed[which].emplace_back(Poco::Timestamp(), bytes);
    ++_current.removed;
    _current.freed += bytes;
}

Retention::Kind& Retention::kindOf(Status& status, Which which)
{
    switch (which)
    {
    case motionKind:
        return status.motion;
    case picturesKind:
        return status.timelapsePictures;
    case foldersKind:
        return status.timelapseFolders;
    default:
        return status.shots;
    }
}

// Removes an event's files and returns whether one went. The callers pass copies of events, since
// the cached list they came from is dropped here. A file already gone is no error, and an event of
// which nothing was removed is neither logged nor counted.
bool Retention::removeEvent(Folder& folder, const Event& event, const char* prefix, const std::string& why)
{
    const std::string& dir = _config.motionPath;
    std::uint64_t bytes = 0;
    std::string names;
    for (const std::string& name : {event.clip, event.picture})
    {
        if (name.empty())
            continue;
        const std::string path = dir + name;
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::unlink(path.c_str()) == 0)
        {
            bytes += static_cast<std::uint64_t>(status.st_size);
            names += (names.empty() ? "" : ", ") + path;
        }
        else if (errno != ENOENT)
            _logger.error(Messages::retentionNotRemoved + path + ": " + std::strerror(errno));
        folder.entries.erase(name);
    }
    folder.events.reset();
    if (names.empty())
        return false;
    _logger.information(prefix + names + " (" + Timer::formatBytes(bytes) + Messages::freed + "): " + why);
    count(motionKind, bytes);
    return true;
}

// Empties and removes a folder, dir ending in "/", and returns the bytes of the regular files
// deleted, which can be fewer than the listing promised.
std::uint64_t Retention::removeTree(const std::string& dir)
{
    std::uint64_t bytes = 0;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return 0;
    // The names are collected first, so that nothing is deleted while the folder is being read and
    // no handle stays open during the recursion.
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(handle))
        names.push_back(item->d_name);
    ::closedir(handle);
    for (const std::string& name : names)
    {
        struct stat status;
        if (name == "." || name == ".." || ::lstat((dir + name).c_str(), &status) != 0)
            continue;
        // A link is removed itself, never followed; the folders the program
        // makes inside (pictures, the page's thumbnails) go with it.
        if ((name == ".pictures" || name == ".thumbnails") && S_ISDIR(status.st_mode))
            bytes += removeTree(dir + name + "/");
        else if (!S_ISDIR(status.st_mode) && ::unlink((dir + name).c_str()) == 0 && S_ISREG(status.st_mode))
            bytes += static_cast<std::uint64_t>(status.st_size);
    }
    // Fails while something is left inside, such as a subfolder of another name; the folder then
    // stays and the error is logged.
    if (::rmdir(dir.c_str()) != 0)
        _logger.error(Messages::retentionNotRemoved + dir + ": " + std::strerror(errno));
    _folders.erase(dir);
    return bytes;
}

// Tells whether one of the videos contains the picture byte for byte, which sweepPictures()
// demands before deleting it. Candidates are narrowed by the stamps in the video's name, then by
// frame size, and what is left is compared in full.
bool Retention::heldByVideo(const std::string& videoDir, const std::vector<std::string>& videos,
                            const std::string& picDir, const std::string& name, std::uint64_t size)
{
    const std::string stamp = Timer::stampOf(name);
    std::vector<unsigned char> picture;
    bool read = false;
    for (const std::string& videoName : videos)
    {
        if (stamp < videoName.substr(0, 15) || stamp > videoName.substr(18, 15))
            continue;
        const std::string path = videoDir + videoName;
        const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0)
            continue;
        const OdmlAvi::FileSource source(file.get());
        // By the file, not its name: a latest video is renamed as it grows.
        struct stat status;
        if (::fstat(file.get(), &status) != 0)
            continue;
        VideoFrames& frames =
            _frames[{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}];
        // An unchanged size means no new frames, so a video is indexed once and then extended:
        // with 100 frames known, the search goes on at number 100. A file that has shrunk is
        // indexed from the start.
        if (frames.size != source.size())
        {
            // Only ever appended to: the frames known stay as they are.
            if (source.size() < frames.size)
                frames = VideoFrames();
            while (const auto ref = AviFrames::find(source, frames.frames))
            {
                frames.offsets.emplace(ref->size, ref->offset);
                ++frames.frames;
            }
            frames.size = source.size();
        }
        // Frames are keyed by size, so just those as long as the picture are read for the
        // comparison.
        const auto [from, to] = frames.offsets.equal_range(static_cast<std::uint32_t>(size));
        for (auto at = from; at != to; ++at)
        {
            if (!read)
            {
                // Read at the first frame of matching size and kept for the others. A picture that
                // cannot be read, or whose size differs from the listing, counts as not held and
                // so stays.
                if (Timer::readWholeFile(picDir + name, picture) != Timer::Read::ok || picture.size() != size)
                    return false;
                read = true;
            }
            std::vector<unsigned char> frame(size);
            if (source.read(at->second, frame.data(), frame.size()) && frame == picture)
                return true;
        }
    }
    return false;
}

void Retention::sweepMotion(const Busy& busy, const std::string& cutoff, Status& status, Sweep&)
{
    Folder& folder = scan(_config.motionPath);
    const std::vector<Event>& all = events(folder);
    std::uint64_t total = 0;
    // Kept events do not count towards the limit, so keeping many does not push out the others.
    for (const Event& event : all)
        if (!event.kept)
            total += event.bytes;
    const std::uint64_t limit = _config.motionKeepSize ? limitOf(*_config.motionKeepSize, _config.motionPath)
                                                       : std::numeric_limits<std::uint64_t>::max();
    // Chosen first, oldest first, and removed after the count: a removal
    // changes the folder's events.
    std::vector<std::pair<Event, std::string>> chosen;
    std::vector<bool> gone(all.size(), false);
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        const Event& event = all[i];
        // Passed over without ending the walk, so a younger event can go in their place when the
        // size is over the limit.
        if (event.kept || (busy.eventsAfter && event.stamp > *busy.eventsAfter) ||
            busy.queued.count(_config.motionPath + event.clip) ||
            busy.queued.count(_config.motionPath + event.picture))
            continue;
        const bool old = !cutoff.empty() && event.stamp < cutoff;
        // Later events are younger and the total does not grow, so none after this one is due.
        // With a limit of 10 and events of 4, 4 and 4, the first goes for the total of 12, and at
        // 8 the walk ends.
        if (!old && total <= limit)
            break;
        if (_budget == 0)
        {
            _current.backlog = true;
            break;
        }
        --_budget;
        chosen.emplace_back(event,
                            old ? Messages::olderThan + days(*_config.motionKeepDays) + " (motion.keep-days)"
                                : Messages::overLimit + Timer::formatBytes(limit) + " (motion.keep-size)");
        gone[i] = true;
        total -= event.bytes;
    }
    // Tallied before the removals, because they drop the cached list that all refers to.
    Kind& kind = status.motion;
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        const Event& event = all[i];
        if (gone[i])
            continue;
        ++kind.items;
        kind.bytes += event.bytes;
        if (event.kept)
            kind.keptBytes += event.bytes;
        if (kind.oldest.empty())
            kind.oldest = event.clip.empty() ? event.picture : event.clip;
    }
    for (const auto& [event, why] : chosen)
        removeEvent(folder, event, Messages::retentionRemovedEvent, why);
}

// Treats a timelapse folder with its pictures as one item, which goes as a whole. Its age is that
// of its newest file, so a long timelapse is not old because it began long ago.
void Retention::sweepFolders(const Busy& busy, const std::string& cutoff, Status& status, Sweep&)
{
    const std::string& root = _config.timelapsePath;
    struct Item
    {
        std::string name;
        std::string newest;
        std::uint64_t bytes = 0;
        bool kept = false;
        bool running = false;
        bool queued = false; // a copy of one of its files is still to be made
    };
    std::vector<Item> items;
    {
        Folder& top = scan(root);
        std::vector<std::string> names;
        for (const auto& [name, entry] : top.entries)
            if (entry.directory && Timer::isTimelapseFolderName(name))
                names.push_back(name);
        const std::set<std::string> keptFolders = top.kept;
        for (const std::string& name : names)
        {
            Item item;
            item.name = name;
            // Starts from the stamp in the folder's name, so that a folder without files has an
            // age too.
            item.newest = name.substr(0, 15);
            item.kept = keptFolders.count(name) > 0;
            const std::string dir = root + name + "/";
            item.running = busy.pictureDirs.count(dir + ".pictures/") > 0 || busy.rendering.count(dir) > 0 ||
                           busy.rendering.count(dir + ".pictures/") > 0;
            // The paths are sorted, so if one starts with dir, the first not below dir does: for
            // "t/a/" that is "t/a/x.avi", while "t/b/x.avi" fails the comparison.
            const auto first = busy.queued.lower_bound(dir);
            item.queued = first != busy.queued.end() && first->compare(0, dir.size(), dir) == 0;
            for (const std::string& sub : {dir, dir + ".pictures/"})
            {
                if (sub != dir && !_folders[dir].entries.count(".pictures"))
                    continue;
                const Folder& folder = scan(sub);
                // A marker on one file inside keeps the whole folder.
                item.kept = item.kept || !folder.kept.empty();
                for (const auto& [file, entry] : folder.entries)
                {
                    if (entry.directory)
                        continue;
                    item.bytes += entry.size;
                    const std::string stamp = Timer::isPictureName(file) ? Timer::stampOf(file)
                                              : Render::isFilmName(file) ? Render::filmLastStamp(file)
                                                                         : file.substr(18, 15);
                    item.newest = std::max(item.newest, stamp);
                }
            }
            items.push_back(std::move(item));
        }
    }
    std::uint64_t total = 0;
    for (const Item& item : items)
        if (!item.kept)
            total += item.bytes;
    const std::uint64_t limit = _config.timelapseKeepSize ? limitOf(*_config.timelapseKeepSize, root)
                                                          : std::numeric_limits<std::uint64_t>::max();
    Kind& kind = status.timelapseFolders;
    for (const Item& item : items) // oldest first: the names start with the time
    {
        // The list is ordered by start, not by newest file, so the walk goes to the end: a folder
        // with a later start can still be too old.
        const bool old = !cutoff.empty() && item.newest < cutoff;
        bool gone = false;
        if (!item.kept && !item.running && !item.queued && (old || total > limit))
        {
            if (_budget == 0)
                _current.backlog = true;
            else
            {
                --_budget;
                const std::string dir = root + item.name + "/";
                const std::uint64_t bytes = removeTree(dir);
                _folders[root].entries.erase(item.name);
                // No usual modification time, so the next scan of the root, in sweepPictures(),
                // reads it anew.
                _folders[root].modified = -1;
                total -= item.bytes;
                gone = true;
                _logger.information(
                    Messages::retentionRemovedFolder + dir + " (" + Timer::formatBytes(bytes) +
                    Messages::freed + "): " +
                    (old ? Messages::olderThan + days(*_config.timelapseKeepDays) + " (timelapse.keep-days)"
                         : Messages::overLimit + Timer::formatBytes(limit) + " (timelapse.keep-size)"));
                count(foldersKind, bytes);
            }
        }
        if (gone)
            continue;
        ++kind.items;
        kind.bytes += item.bytes;
        if (item.kept)
            kind.keptBytes += item.bytes;
        if (kind.oldest.empty())
            kind.oldest = item.name;
    }
}

// Removes pictures past their age, provided a video of the same timelapse still holds them;
// pictures no video holds stay, however old. It covers the root's own pictures as well as those of
// the timelapse folders.
void Retention::sweepPictures(const Busy& busy, const std::string& cutoff, Status& status, Sweep&)
{
    const std::string& root = _config.timelapsePath;
    std::vector<std::string> videoDirs = {root};
    for (const auto& [name, entry] : scan(root).entries)
        if (entry.directory && Timer::isTimelapseFolderName(name))
            videoDirs.push_back(root + name + "/");
    Kind& kind = status.timelapsePictures;
    for (const std::string& videoDir : videoDirs)
    {
        if (!scan(videoDir).entries.count(".pictures"))
            continue;
        const std::string picDir = videoDir + ".pictures/";
        // The videos that may hold them, once for the folder: it may hold
        // many other files.
        std::vector<std::string> videos;
        if (!cutoff.empty())
            for (const auto& [name, entry] : scan(videoDir).entries)
                if (Timer::isVideoName(name))
                    videos.push_back(name);
        Folder& pictures = scan(picDir);
        std::vector<std::string> gone;
        for (const auto& [name, entry] : pictures.entries)
        {
            if (!Timer::isPictureName(name))
                continue;
            // A picture waiting to be copied counts as kept in the status too, unlike in
            // sweepShots().
            const bool kept = pictures.kept.count(name) > 0 || busy.queued.count(picDir + name) > 0;
            if (!kept && !cutoff.empty() && Timer::stampOf(name) < cutoff)
            {
                // Asked first, so that no video is read once the budget is spent. A picture that
                // no video holds costs nothing from it.
                if (_budget == 0)
                    _current.backlog = true;
                else if (heldByVideo(videoDir, videos, picDir, name, entry.size))
                {
                    --_budget;
                    if (::unlink((picDir + name).c_str()) == 0)
                    {
                        _logger.information(
                            Messages::retentionRemovedPicture + picDir + name + " (" +
                            Timer::formatBytes(entry.size) + Messages::freed + "): " + Messages::olderThan +
                            days(*_config.timelapseKeepPicturesDays) + ", " + Messages::heldBy +
                            "a video in " + (videoDir.empty() ? "./" : videoDir));
                        count(picturesKind, entry.size);
                        gone.push_back(name);
                        continue;
                    }
                }
            }
            ++kind.items;
            kind.bytes += entry.size;
            if (kept)
                kind.keptBytes += entry.size;
            // Several folders feed this one tally, so the first picture met need not be the
            // oldest.
            if (kind.oldest.empty() || name < kind.oldest)
                kind.oldest = name;
        }
        for (const std::string& name : gone)
            pictures.entries.erase(name);
    }
}

void Retention::sweepShots(const std::set<std::string>& queued, const std::string& cutoff, Status& status,
                           Sweep&)
{
    // Where motion events or timelapse pictures go too, their own limits
    // rule.
    if (_config.shotPath == _config.motionPath)
        return;
    Folder& shots = scan(_config.shotPath);
    Kind& kind = status.shots;
    std::vector<std::string> gone;
    for (const auto& [name, entry] : shots.entries)
    {
        if (!Timer::isPictureName(name))
            continue;
        const bool kept = shots.kept.count(name) > 0;
        // A shot still to be copied stays, but is not added to the kept bytes.
        if (!kept && !queued.count(_config.shotPath + name) && !cutoff.empty() &&
            Timer::stampOf(name) < cutoff)
        {
            if (_budget == 0)
                _current.backlog = true;
            else
            {
                --_budget;
                const std::string path = _config.shotPath + name;
                // Hides the parameter of the same name; kind, bound above, still refers to the
                // sweep's status.
                struct stat status;
                if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                    ::unlink(path.c_str()) == 0)
                {
                    _logger.information(Messages::retentionRemovedShot + path + " (" +
                                        Timer::formatBytes(entry.size) + Messages::freed +
                                        "): " + Messages::olderThan + days(*_config.pictureKeepDays) +
                                        " (picture.keep-days)");
                    count(shotsKind, entry.size);
                    gone.push_back(name);
                    continue;
                }
            }
        }
        ++kind.items;
        kind.bytes += entry.size;
        if (kept)
            kind.keptBytes += entry.size;
        if (kind.oldest.empty())
            kind.oldest = name;
    }
    for (const std::string& name : gone)
        shots.entries.erase(name);
}

Retention::Sweep Retention::sweep(Poco::Timestamp now)
{
    const auto started = std::chrono::steady_clock::now();
    // Asked before the lock: the owner's locks are never taken under it.
    const Busy busy = _busy ? _busy() : Busy();
    std::lock_guard<std::mutex> lock(_mutex);
    // Shared by the four passes in their order: of 100 removals, 70 spent on motion events leave
    // 30 for the folders, pictures and shots.
    _budget = _config.maxRemovals;
    _current = Sweep();
    Status status;
    status.lastSweep = Poco::DateTimeFormatter::format(now, Poco::DateTimeFormat::ISO8601_FORMAT);
    Sweep unused;
    sweepMotion(busy, cutoffOf(_config.motionKeepDays, now), status, unused);
    sweepFolders(busy, cutoffOf(_config.timelapseKeepDays, now), status, unused);
    sweepPictures(busy, cutoffOf(_config.timelapseKeepPicturesDays, now), status, unused);
    sweepShots(busy.queued, cutoffOf(_config.pictureKeepDays, now), status, unused);

    // By the real clock and not by now, as count() stamps the removals with the real clock too.
    const Poco::Timestamp dayAgo = Poco::Timestamp() - Poco::Timespan(1, 0, 0, 0, 0);
    for (int which = 0; which < kinds; ++which)
    {
        auto& removed = _removed[which];
        while (!removed.empty() && removed.front().first < dayAgo)
            removed.pop_front();
        Kind& kind = kindOf(status, static_cast<Which>(which));
        for (const auto& [time, bytes] : removed)
        {
            kind.removedDay += bytes;
            ++kind.removedItemsDay;
        }
        status.keptBytes += kind.keptBytes;
    }
    status.backlog = _current.backlog;
    _status = status;
    if (_current.removed > 0 || _current.backlog)
        _logger.information(Messages::retentionSweep + std::to_string(_current.removed) +
                            (_current.removed == 1 ? Messages::retentionItem : Messages::retentionItems) +
                            Timer::formatBytes(_current.freed) + Messages::freed + Messages::retentionTook +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()) +
                            Messages::retentionMs + (_current.backlog ? Messages::retentionBacklog : ""));
    return _current;
}

// Removes the oldest motion events until enough() is content and returns whether it is. It is
// apart from the sweep's budget, and answers false at once when loop recording is off. enough() is
// called with _mutex held, so it must not call sweep() or status(), which take the same mutex.
bool Retention::makeRoomForMotion(const std::string& runningFrom, const std::function<bool()>& enough)
{
    if (!_config.motionLoop)
        return false;
    std::lock_guard<std::mutex> lock(_mutex);
    // A few of the oldest at a time: a removal changes the folder's events,
    // and a card of many events is not copied for each write.
    // Bounded: a file that cannot be removed comes back with the next listing.
    const std::size_t rounds = events(scan(_config.motionPath)).size() / 16 + 2;
    // Serves the wording of the log alone: unlike in a sweep, a waiting copy does not spare an
    // event here.
    std::set<std::string> queued;
    if (_queued)
        for (std::string& path : _queued())
            queued.insert(std::move(path));
    // With 40 events there are 40 / 16 + 2 = 4 rounds, one more than the three that removing them
    // all takes.
    for (std::size_t round = 0; round < rounds; ++round)
    {
        std::vector<Event> oldest;
        for (const Event& event : events(scan(_config.motionPath)))
        {
            // Events from runningFrom on are left alone; an empty runningFrom sets no such bound.
            if (event.kept || (!runningFrom.empty() && event.stamp >= runningFrom))
                continue;
            oldest.push_back(event);
            if (oldest.size() == 16)
                break;
        }
        if (oldest.empty())
            break;
        for (const Event& event : oldest)
            if (removeEvent(_folders[_config.motionPath], event, Messages::loopRemovedEvent,
                            queued.count(_config.motionPath + event.clip) ||
                                    queued.count(_config.motionPath + event.picture)
                                ? std::string(Messages::toMakeRoom) + Messages::copyStillQueued
                                : std::string(Messages::toMakeRoom)) &&
                enough())
                return true;
    }
    return enough();
}

Retention::Status Retention::status() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _status;
}

// Creates or deletes the marker beside an item. Either is fine when done twice: an existing marker
// is opened as it is, and one already gone is no error. A marker that comes or goes alters the
// time of the folder around it, by which scan() notices it.
void Retention::keep(const std::string& path, bool kept)
{
    std::string item = path;
    // Without its slashes, "a/b/" gets the marker "a/b.keep" beside it instead of "a/b/.keep"
    // inside.
    while (item.size() > 1 && item.back() == '/')
        item.pop_back();
    const std::string file = item + marker;
    if (kept)
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw Poco::CreateFileException(file, std::strerror(errno));
        ::close(fd);
    }
    else if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw Poco::FileException(file, std::strerror(errno));
}

// Asks the disk and not the cached listing, so the answer is current without taking _mutex.
bool Retention::isKept(const std::string& path)
{
    std::string item = path;
    while (item.size() > 1 && item.back() == '/')
        item.pop_back();
    struct stat status;
    return ::lstat((item + marker).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}
