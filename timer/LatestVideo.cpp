#include "timer/LatestVideo.h"

#include "media/AtomicFile.h"
#include "media/Descriptor.h"
#include "media/Jpeg.h"
#include "media/Messages.h"
#include "timer/Messages.h"
#include "timer/PictureFiles.h"
#include "timer/StorageGuard.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/SHA1Engine.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Timer
{
namespace
{
constexpr std::size_t stampLength = 15;
constexpr std::size_t digestLength = 20;
// Version 1 counted the pictures considered, broken ones included; version 2
// names the last one and counts only pictures that are not broken, so that a
// broken file among them forces nothing.
constexpr std::uint32_t recordVersion = 2;

// What the video holds, kept in the note of its last segment.
struct Record
{
    std::uint32_t version = recordVersion;
    std::uint32_t considered = 0; // version 1: pictures looked at, in name order, skipped ones included
    std::string first;            // stamps of the first and last frame
    std::string last;
    std::string previous; // the last stamp of the video's name before this record
    Jpeg::Frame format;
    std::array<unsigned char, digestLength> digest{};
    std::string through; // version 2: the stamp of the last picture looked at
};

OdmlAvi::Note encode(const Record& record)
{
    OdmlAvi::Note note(OdmlAvi::noteSize, 0);
    unsigned char* p = note.data();
    for (int i = 0; i < 4; ++i)
    {
        p[i] = static_cast<unsigned char>(recordVersion >> (8 * i));
        p[4 + i] = static_cast<unsigned char>(record.considered >> (8 * i));
    }
    std::memcpy(p + 8, record.first.data(), stampLength);
    std::memcpy(p + 23, record.last.data(), stampLength);
    std::memcpy(p + 38, record.previous.data(), stampLength);
    p[53] = static_cast<unsigned char>(record.format.components);
    std::memcpy(p + 54, record.format.sampling, 4);
    std::memcpy(p + 58, record.digest.data(), digestLength);
    std::memcpy(p + 78, record.through.data(), stampLength);
    return note;
}

std::optional<Record> decode(const OdmlAvi::Note& note, const OdmlAvi::Layout& layout)
{
    if (note.size() < 78 + stampLength)
        return std::nullopt;
    const unsigned char* p = note.data();
    const auto get32 = [](const unsigned char* q)
    {
        return static_cast<std::uint32_t>(q[0] | q[1] << 8 | q[2] << 16 |
                                          static_cast<std::uint32_t>(q[3]) << 24);
    };
    Record record;
    record.version = get32(p);
    if (record.version != 1 && record.version != 2)
        return std::nullopt;
    record.considered = get32(p + 4);
    record.first.assign(reinterpret_cast<const char*>(p + 8), stampLength);
    record.last.assign(reinterpret_cast<const char*>(p + 23), stampLength);
    record.previous.assign(reinterpret_cast<const char*>(p + 38), stampLength);
    record.format.width = layout.width;
    record.format.height = layout.height;
    record.format.components = p[53];
    std::memcpy(record.format.sampling, p + 54, 4);
    std::memcpy(record.digest.data(), p + 58, digestLength);
    if (record.version == 2)
        record.through.assign(reinterpret_cast<const char*>(p + 78), stampLength);
    return record;
}

std::array<unsigned char, digestLength> finish(Poco::SHA1Engine& engine)
{
    const Poco::DigestEngine::Digest& digest = engine.digest();
    std::array<unsigned char, digestLength> result{};
    std::copy_n(digest.begin(), std::min(digest.size(), digestLength), result.begin());
    return result;
}

void add(Poco::SHA1Engine& engine, const PictureFile& p)
{
    engine.update(p.name + '\0' + std::to_string(p.size) + '\0' + std::to_string(p.modified) + '\n');
}

// A picture is the same as when the video took it when its name, size and
// modification time are: pictures are written once, under a temporary name.
// Version 1: the first count pictures.
std::array<unsigned char, digestLength> digestOf(const std::vector<PictureFile>& pictures, std::size_t count)
{
    Poco::SHA1Engine engine;
    for (std::size_t i = 0; i < count; ++i)
        add(engine, pictures[i]);
    return finish(engine);
}

// Version 2: the pictures from the first stamp through the last one looked
// at, broken ones left out.
std::array<unsigned char, digestLength> digestOf(const std::vector<PictureFile>& pictures,
                                                 const std::string& first, const std::string& through,
                                                 const BadPictures& bad)
{
    Poco::SHA1Engine engine;
    for (const PictureFile& p : pictures)
    {
        const std::string stamp = stampOf(p.name);
        if (stamp >= first && stamp <= through && !bad.isBroken(p))
            add(engine, p);
    }
    return finish(engine);
}

// The index of the first picture after the stamp.
std::size_t after(const std::vector<PictureFile>& pictures, const std::string& stamp)
{
    return static_cast<std::size_t>(std::find_if(pictures.begin(), pictures.end(),
                                                 [&](const PictureFile& p)
                                                 { return stampOf(p.name) > stamp; }) -
                                    pictures.begin());
}

// The stamp of the last picture that is not broken: a broken file named past
// the pictures still to come must not hide them from the next period.
std::string throughOf(const std::vector<PictureFile>& pictures, const BadPictures& bad)
{
    for (auto p = pictures.rbegin(); p != pictures.rend(); ++p)
        if (!bad.isBroken(*p))
            return stampOf(p->name);
    return std::string();
}

void warn(std::ostream& warnings, const std::string& path, const char* reason)
{
    warnings << (Messages::pictureSkipped + path + ": " + reason + "\n") << std::flush;
}

// Reads the next usable picture into bytes; warns about the others, once.
struct PictureReader
{
    const std::string& picPath;
    std::ostream& warnings;
    BadPictures& bad;
    std::vector<unsigned char> bytes;

    std::optional<Jpeg::Frame> read(const PictureFile& picture)
    {
        if (bad.isBroken(picture))
            return std::nullopt;
        const std::string path = picPath + picture.name;
        const Read result = readWholeFile(path, bytes);
        if (result == Read::notAFile)
            return std::nullopt;
        const char* reason = Messages::pictureUnreadable;
        std::optional<Jpeg::Frame> frame;
        if (result == Read::ok)
        {
            frame = Jpeg::readFrame(bytes.data(), bytes.size());
            reason = Messages::pictureNotJpeg;
        }
        if (!frame && bad.add(picture, BadPictures::Kind::broken))
            warn(warnings, path, reason);
        return frame;
    }

    // Whether the picture is usable in a video of that format.
    bool usable(const PictureFile& picture, const Jpeg::Frame& frame, const Jpeg::Frame& format)
    {
        if (frame.sameFormat(format))
            return true;
        if (bad.add(picture, BadPictures::Kind::otherFormat))
            warn(warnings, picPath + picture.name, Messages::pictureOtherFormat);
        return false;
    }
};

std::uint64_t bytesToWrite(const std::vector<PictureFile>& pictures, std::size_t from, std::size_t header,
                           const BadPictures& bad)
{
    std::uint64_t bytes = header;
    for (std::size_t i = from; i < pictures.size(); ++i)
        if (!bad.isBroken(pictures[i]))
            bytes += pictures[i].size + 72; // chunk header, padding, time and index entries
    return bytes;
}

std::string checkRoom(const LatestOptions& options, std::uint64_t bytes)
{
    return options.makeRoom ? options.makeRoom(bytes) : std::string();
}

// Earlier videos that the one just written covers: same first stamp, older
// last stamp. Whatever else is in the directory stays.
void removeCovered(const std::vector<VideoFile>& videos, const std::string& first, const std::string& last,
                   const std::string& kept, std::ostream& log)
{
    for (const VideoFile& video : videos)
    {
        if (video.path == kept || video.first != first || video.last > last)
            continue;
        struct stat status;
        const std::uint64_t size = ::stat(video.path.c_str(), &status) == 0 ? status.st_size : 0;
        if (::unlink(video.path.c_str()) == 0)
            log << (std::string(Messages::removedSuperseded) + video.path + " (" + formatBytes(size) +
                    " freed)\n")
                << std::flush;
    }
}

// Where the pictures new to the video begin. When the pictures it was
// written from changed since (late or out-of-order pictures among them,
// pictures changed or deleted), the video is not written anew: it takes the
// pictures after the last one it looked at, the others are left out, and
// the change is said once.
std::size_t newPictures(const std::string& picPath, const VideoFile& video, const Record& record,
                        const std::vector<PictureFile>& pictures, std::ostream& warnings,
                        const LatestOptions& options)
{
    BadPictures& bad = *options.bad;
    const std::string through = record.version == 1 ? record.last : record.through;
    // The video and the pictures up to its end as they are now.
    const auto change = [&]
    {
        const std::array<unsigned char, digestLength> digest = digestOf(pictures, record.first, through, bad);
        return video.path + '\0' + std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    };
    if (record.version == 1)
    {
        if (record.considered <= pictures.size() && digestOf(pictures, record.considered) == record.digest)
            return record.considered;
    }
    else
    {
        if (digestOf(pictures, record.first, record.through, bad) == record.digest)
            return after(pictures, record.through);
        // A change said before (no picture came since) reads nothing again.
        if (options.changes->said(change()))
            return after(pictures, through);
        // Broken pictures met for the first time (since a restart, or put
        // among the old ones) do not count either: look at those not known
        // yet.
        PictureReader reader{picPath, warnings, bad, {}};
        bool found = false;
        for (const PictureFile& picture : pictures)
        {
            const std::string stamp = stampOf(picture.name);
            if (stamp >= record.first && stamp <= record.through && !bad.isBroken(picture) &&
                !reader.read(picture) && bad.isBroken(picture))
                found = true;
        }
        if (found && digestOf(pictures, record.first, record.through, bad) == record.digest)
            return after(pictures, record.through);
    }
    if (options.changes->firstTime(change()))
    {
        const auto present =
            std::count_if(pictures.begin(), pictures.end(),
                          [&](const PictureFile& p)
                          {
                              const std::string stamp = stampOf(p.name);
                              return stamp >= record.first && stamp <= through && !bad.isBroken(p);
                          });
        warnings << (std::string(Messages::videoOnlyAppended) + video.path + Messages::videoPicturesNow +
                     std::to_string(present) + Messages::videoPicturesThen +
                     std::to_string(record.considered) + Messages::videoPicturesLeftOut + "\n")
                 << std::flush;
    }
    return after(pictures, through);
}

void rename(const std::string& from, const std::string& to, const std::string& videoPrefix,
            const LatestOptions& options)
{
    if (options.writer.beforeEachWrite)
        options.writer.beforeEachWrite();
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw Poco::WriteFileException(std::string(Messages::videoNotWritten) + " to " + to,
                                       std::strerror(errno));
    syncDirectory(directoryOf(videoPrefix));
}

Assembly grow(const std::string& picPath, const std::string& videoPrefix, const VideoFile& video, int fd,
              const OdmlAvi::Layout& layout, const Record& record, std::size_t from,
              const std::vector<PictureFile>& pictures, const std::vector<VideoFile>& videos,
              std::ostream& warnings, const LatestOptions& options)
{
    BadPictures& bad = *options.bad;
    const int frames = static_cast<int>(layout.frames.size());
    const std::string current = videoName(videoPrefix, record.first, record.last);
    Assembly assembly{current, frames, 0, true};
    std::string newLast = record.last;
    const bool fresh = std::any_of(pictures.begin() + static_cast<std::ptrdiff_t>(from), pictures.end(),
                                   [&](const PictureFile& p) { return !bad.isBroken(p); });
    // Nothing new and nothing a kill left undone: the video is not touched,
    // so that its time stays and backups pass it over.
    if (fresh || !layout.settled)
    {
        const std::uint64_t bytes = bytesToWrite(pictures, from, 4096, bad);
        if (fresh)
        {
            const std::string refusal = checkRoom(options, bytes);
            if (!refusal.empty())
                throw Poco::ApplicationException(refusal);
        }
        OdmlAvi::Writer writer(fd, video.path, layout, options.writer);
        writer.expect(bytes);
        PictureReader reader{picPath, warnings, bad, {}};
        std::string last;
        try
        {
            for (std::size_t i = from; i < pictures.size(); ++i)
            {
                const std::optional<Jpeg::Frame> frame = reader.read(pictures[i]);
                if (!frame || !reader.usable(pictures[i], *frame, record.format))
                    continue;
                writer.write(reader.bytes.data(), reader.bytes.size(), pictureMicros(pictures[i].name));
                last = stampOf(pictures[i].name);
            }
            if (writer.newFrames() > 0)
            {
                Record next = record;
                next.version = recordVersion;
                next.considered = 0;
                next.through = throughOf(pictures, bad);
                next.last = last;
                next.previous = video.last; // the name the file has until it is renamed
                next.digest = digestOf(pictures, next.first, next.through, bad);
                next.considered = static_cast<std::uint32_t>(
                    std::count_if(pictures.begin(), pictures.end(),
                                  [&](const PictureFile& p)
                                  {
                                      const std::string stamp = stampOf(p.name);
                                      return stamp >= next.first && stamp <= next.through && !bad.isBroken(p);
                                  }));
                writer.commit(encode(next));
                assembly.video = videoName(videoPrefix, next.first, next.last);
                assembly.frames = writer.frames();
                assembly.added = writer.newFrames();
                newLast = last;
            }
        }
        catch (...)
        {
            // What was written after the committed end is no part of the
            // video; give the space back.
            if (::ftruncate(fd, static_cast<off_t>(layout.end)) != 0)
            {
                // the next growth cuts it off
            }
            throw;
        }
        // No usable picture among the new ones: those of another format are
        // looked at again next time, without a warning.
    }
    if (video.path != assembly.video)
        rename(video.path, assembly.video, videoPrefix, options);
    removeCovered(videos, record.first, newLast, assembly.video, warnings);
    return assembly;
}

// Writes a new video of the pictures from index from on. Returns nothing when
// they hold fewer than two usable pictures.
std::optional<Assembly> writeNew(const std::string& picPath, const std::string& videoPrefix, int fps,
                                 const std::vector<PictureFile>& pictures, std::size_t from,
                                 const std::vector<VideoFile>& videos, std::ostream& warnings,
                                 const LatestOptions& options)
{
    BadPictures& bad = *options.bad;
    PictureReader reader{picPath, warnings, bad, {}};
    std::vector<unsigned char> first;
    std::optional<Jpeg::Frame> format;
    std::string firstStamp;
    std::int64_t firstMicros = 0;
    std::string lastStamp;
    // Declared before the writer and its file, so that they are gone before
    // the temporary is removed.
    std::optional<AtomicFile::Temporary> temporary;
    std::optional<Descriptor> file;
    std::unique_ptr<OdmlAvi::Writer> writer;
    for (std::size_t i = from; i < pictures.size(); ++i)
    {
        const PictureFile& picture = pictures[i];
        const std::optional<Jpeg::Frame> frame = reader.read(picture);
        if (!frame)
            continue;
        if (!format)
        {
            format = frame;
            firstStamp = stampOf(picture.name);
            firstMicros = pictureMicros(picture.name);
            first.swap(reader.bytes);
            continue;
        }
        if (!reader.usable(picture, *frame, *format))
            continue;
        if (!writer)
        {
            temporary.emplace(videoPrefix + firstStamp + ".avi");
            file.emplace(::open(temporary->name().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (file->get() < 0)
                throw Poco::ApplicationException(::Messages::videoNotOpened);
            writer = std::make_unique<OdmlAvi::Writer>(file->get(), temporary->name(), fps, format->width,
                                                       format->height, options.writer);
            writer->write(first.data(), first.size(), firstMicros);
            std::vector<unsigned char>().swap(first);
        }
        writer->write(reader.bytes.data(), reader.bytes.size(), pictureMicros(picture.name));
        lastStamp = stampOf(picture.name);
    }
    if (!writer)
        return std::nullopt;

    Record record;
    record.first = firstStamp;
    record.last = lastStamp;
    record.previous = lastStamp;
    record.format = *format;
    record.through = throughOf(pictures, bad);
    record.digest = digestOf(pictures, record.first, record.through, bad);
    record.considered = static_cast<std::uint32_t>(pictures.size() - from);
    writer->commit(encode(record));
    const std::string video = videoName(videoPrefix, firstStamp, lastStamp);
    temporary->commit(video, ::Messages::videoNotWritten);
    syncDirectory(directoryOf(videoPrefix));
    removeCovered(videos, firstStamp, lastStamp, video, warnings);
    return Assembly{video, writer->frames(), writer->frames(), false};
}

Assembly rebuild(const std::string& picPath, const std::string& videoPrefix, int fps,
                 const std::vector<PictureFile>& pictures, const std::vector<VideoFile>& newestFirst,
                 std::ostream& warnings, const LatestOptions& options)
{
    const BadPictures& bad = *options.bad;
    const std::uint64_t header = 16 * options.writer.capacity + 4096;
    std::string refusal = checkRoom(options, bytesToWrite(pictures, 0, header, bad));
    std::size_t from = 0;
    if (!refusal.empty())
    {
        // No room for a second copy of the pictures the newest video holds:
        // it stays as it is, and a new video begins after it.
        if (newestFirst.empty())
            throw Poco::ApplicationException(refusal);
        const VideoFile& kept = newestFirst.front();
        from = after(pictures, kept.last);
        const std::string whole = refusal;
        refusal = checkRoom(options, bytesToWrite(pictures, from, header, bad));
        if (!refusal.empty())
            throw Poco::ApplicationException(refusal);
        const std::optional<Assembly> assembly =
            writeNew(picPath, videoPrefix, fps, pictures, from, newestFirst, warnings, options);
        if (!assembly)
            // A second usable picture is awaited; the old video stays the latest.
            return Assembly{kept.path, 0, 0, false};
        warnings << (std::string(Messages::videoKept) + kept.path + Messages::videoKeptReason + whole + "\n")
                 << std::flush;
        return *assembly;
    }
    const std::optional<Assembly> assembly =
        writeNew(picPath, videoPrefix, fps, pictures, 0, newestFirst, warnings, options);
    if (!assembly)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);
    return *assembly;
}
} // namespace

bool ReportedChanges::said(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return key == _last;
}

bool ReportedChanges::firstTime(const std::string& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (key == _last)
        return false;
    _last = key;
    return true;
}

Assembly updateLatestVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                           std::ostream& warnings, const LatestOptions& options)
{
    // Timelapses of this and other processes that share the directory take
    // turns, each then finding the video as the other left it.
    DirectoryLock lock(directoryOf(videoPrefix));
    const std::vector<PictureFile> pictures = listPictureFiles(picPath, &warnings);
    if (pictures.size() < 2)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

    std::vector<VideoFile> videos = listVideos(videoPrefix, &warnings);
    std::vector<VideoFile> newestFirst = videos;
    std::sort(newestFirst.begin(), newestFirst.end(),
              [](const VideoFile& a, const VideoFile& b)
              { return a.last != b.last ? a.last > b.last : a.first > b.first; });
    for (const VideoFile& video : newestFirst)
    {
        // A link is no video of ours to grow: it may lead anywhere.
        Descriptor fd(::open(video.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0)
            continue;
        const std::optional<OdmlAvi::Layout> layout = OdmlAvi::read(OdmlAvi::FileSource(fd.get()));
        if (!layout || layout->fps != fps || !OdmlAvi::Writer::canGrow(*layout, options.writer.segmentBytes))
            continue;
        const std::optional<Record> record = decode(layout->note, *layout);
        // The name is the record's, or the one it had before the rename that
        // a kill interrupted.
        if (!record || record->first != video.first ||
            (video.last != record->last && video.last != record->previous))
            continue;
        const std::size_t from = newPictures(picPath, video, *record, pictures, warnings, options);
        return grow(picPath, videoPrefix, video, fd.get(), *layout, *record, from, pictures, videos, warnings,
                    options);
    }
    return rebuild(picPath, videoPrefix, fps, pictures, newestFirst, warnings, options);
}
} // namespace Timer
