#include "timer/LatestVideo.h"

#include "camera/AtomicFile.h"
#include "camera/Jpeg.h"
#include "camera/Messages.h"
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
constexpr std::uint32_t recordVersion = 1;

// What the video holds, kept in the note of its last segment.
struct Record
{
    std::uint32_t considered = 0; // pictures looked at, in name order, skipped ones included
    std::string first;            // stamps of the first and last frame
    std::string last;
    std::string previous; // the last stamp of the video's name before this record
    Jpeg::Frame format;
    std::array<unsigned char, digestLength> digest{};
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
    return note;
}

std::optional<Record> decode(const OdmlAvi::Note& note, const OdmlAvi::Layout& layout)
{
    if (note.size() < 58 + digestLength)
        return std::nullopt;
    const unsigned char* p = note.data();
    const auto get32 = [](const unsigned char* q)
    {
        return static_cast<std::uint32_t>(q[0] | q[1] << 8 | q[2] << 16 |
                                          static_cast<std::uint32_t>(q[3]) << 24);
    };
    if (get32(p) != recordVersion)
        return std::nullopt;
    Record record;
    record.considered = get32(p + 4);
    record.first.assign(reinterpret_cast<const char*>(p + 8), stampLength);
    record.last.assign(reinterpret_cast<const char*>(p + 23), stampLength);
    record.previous.assign(reinterpret_cast<const char*>(p + 38), stampLength);
    record.format.width = layout.width;
    record.format.height = layout.height;
    record.format.components = p[53];
    std::memcpy(record.format.sampling, p + 54, 4);
    std::memcpy(record.digest.data(), p + 58, digestLength);
    return record;
}

// A picture is the same as when the video took it when its name, size and
// modification time are: pictures are written once, under a temporary name.
std::array<unsigned char, digestLength> digestOf(const std::vector<PictureFile>& pictures, std::size_t count)
{
    Poco::SHA1Engine engine;
    for (std::size_t i = 0; i < count; ++i)
    {
        const PictureFile& p = pictures[i];
        engine.update(p.name + '\0' + std::to_string(p.size) + '\0' + std::to_string(p.modified) + '\n');
    }
    const Poco::DigestEngine::Digest& digest = engine.digest();
    std::array<unsigned char, digestLength> result{};
    std::copy_n(digest.begin(), std::min(digest.size(), digestLength), result.begin());
    return result;
}

void warn(std::ostream& warnings, const std::string& path, const char* reason)
{
    warnings << (Messages::pictureSkipped + path + ": " + reason + "\n") << std::flush;
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Reads the next usable picture into bytes; warns about the others.
struct PictureReader
{
    const std::string& picPath;
    std::ostream& warnings;
    std::vector<unsigned char> bytes;

    std::optional<Jpeg::Frame> read(const PictureFile& picture)
    {
        const std::string path = picPath + picture.name;
        const Read result = readWholeFile(path, bytes);
        if (result == Read::notAFile)
            return std::nullopt;
        if (result == Read::failed)
        {
            warn(warnings, path, Messages::pictureUnreadable);
            return std::nullopt;
        }
        const std::optional<Jpeg::Frame> frame = Jpeg::readFrame(bytes.data(), bytes.size());
        if (!frame)
            warn(warnings, path, Messages::pictureNotJpeg);
        return frame;
    }
};

std::uint64_t bytesToWrite(const std::vector<PictureFile>& pictures, std::size_t from, std::size_t header)
{
    std::uint64_t bytes = header;
    for (std::size_t i = from; i < pictures.size(); ++i)
        bytes += pictures[i].size + 48; // chunk header, padding and index entries
    return bytes;
}

void checkRoom(const LatestOptions& options, std::uint64_t bytes)
{
    if (!options.makeRoom)
        return;
    const std::string refusal = options.makeRoom(bytes);
    if (!refusal.empty())
        throw Poco::ApplicationException(refusal);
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

Assembly grow(const std::string& picPath, const std::string& videoPrefix, const VideoFile& video, int fd,
              const OdmlAvi::Layout& layout, const Record& record, const std::vector<PictureFile>& pictures,
              const std::vector<VideoFile>& videos, std::ostream& warnings, const LatestOptions& options)
{
    const int frames = static_cast<int>(layout.frames.size());
    const std::string current = videoName(videoPrefix, record.first, record.last);
    Assembly assembly{current, frames, 0, true};
    std::string newLast = record.last;
    {
        if (record.considered < pictures.size())
            checkRoom(options, bytesToWrite(pictures, record.considered, 4096));
        // Made even with nothing new, since it finishes what a kill left
        // undone.
        OdmlAvi::Writer writer(fd, video.path, layout, options.writer);
        PictureReader reader{picPath, warnings, {}};
        std::string last;
        try
        {
            for (std::size_t i = record.considered; i < pictures.size(); ++i)
            {
                const std::optional<Jpeg::Frame> frame = reader.read(pictures[i]);
                if (!frame)
                    continue;
                if (!frame->sameFormat(record.format))
                {
                    warn(warnings, picPath + pictures[i].name, Messages::pictureOtherFormat);
                    continue;
                }
                writer.write(reader.bytes.data(), reader.bytes.size());
                last = stampOf(pictures[i].name);
            }
            if (writer.newFrames() > 0)
            {
                Record next = record;
                next.considered = static_cast<std::uint32_t>(pictures.size());
                next.last = last;
                next.previous = video.last; // the name the file has until it is renamed
                next.digest = digestOf(pictures, pictures.size());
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
                // the next append cuts it off
            }
            throw;
        }
        // Nothing new to write: the pictures since are not usable. They are
        // looked at again next time, and skipped again.
    }
    if (video.path != assembly.video)
    {
        if (options.writer.beforeEachWrite)
            options.writer.beforeEachWrite();
        if (std::rename(video.path.c_str(), assembly.video.c_str()) != 0)
            throw Poco::WriteFileException(std::string(Messages::videoNotWritten) + " to " + assembly.video,
                                           std::strerror(errno));
        syncDirectory(directoryOf(videoPrefix));
    }
    removeCovered(videos, record.first, newLast, assembly.video, warnings);
    return assembly;
}

Assembly rebuild(const std::string& picPath, const std::string& videoPrefix, int fps,
                 const std::vector<PictureFile>& pictures, const std::vector<VideoFile>& videos,
                 std::ostream& warnings, const LatestOptions& options)
{
    checkRoom(options, bytesToWrite(pictures, 0, 16 * options.writer.capacity + 4096));
    PictureReader reader{picPath, warnings, {}};
    std::vector<unsigned char> first;
    std::optional<Jpeg::Frame> format;
    std::string firstStamp;
    std::string lastStamp;
    // Declared before the writer and its file, so that they are gone before
    // the temporary is removed.
    std::optional<AtomicFile::Temporary> temporary;
    std::optional<Descriptor> file;
    std::unique_ptr<OdmlAvi::Writer> writer;
    for (const PictureFile& picture : pictures)
    {
        const std::optional<Jpeg::Frame> frame = reader.read(picture);
        if (!frame)
            continue;
        if (!format)
        {
            format = frame;
            firstStamp = stampOf(picture.name);
            first.swap(reader.bytes);
            continue;
        }
        if (!frame->sameFormat(*format))
        {
            warn(warnings, picPath + picture.name, Messages::pictureOtherFormat);
            continue;
        }
        if (!writer)
        {
            temporary.emplace(videoPrefix + firstStamp + ".avi");
            file.emplace(::open(temporary->name().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (file->get() < 0)
                throw Poco::ApplicationException(::Messages::videoNotOpened);
            writer = std::make_unique<OdmlAvi::Writer>(file->get(), temporary->name(), fps, format->width,
                                                       format->height, options.writer);
            writer->write(first.data(), first.size());
            std::vector<unsigned char>().swap(first);
        }
        writer->write(reader.bytes.data(), reader.bytes.size());
        lastStamp = stampOf(picture.name);
    }
    if (!writer)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

    Record record;
    record.considered = static_cast<std::uint32_t>(pictures.size());
    record.first = firstStamp;
    record.last = lastStamp;
    record.previous = lastStamp;
    record.format = *format;
    record.digest = digestOf(pictures, pictures.size());
    writer->commit(encode(record));
    const std::string video = videoName(videoPrefix, firstStamp, lastStamp);
    temporary->commit(video, ::Messages::videoNotWritten);
    syncDirectory(directoryOf(videoPrefix));
    removeCovered(videos, firstStamp, lastStamp, video, warnings);
    return Assembly{video, writer->frames(), writer->frames(), false};
}
} // namespace

Assembly updateLatestVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                           std::ostream& warnings, const LatestOptions& options)
{
    // Timelapses of this and other processes that share the directory take
    // turns, each then finding the video as the other left it.
    DirectoryLock lock(directoryOf(videoPrefix));
    const std::vector<PictureFile> pictures = listPictureFiles(picPath);
    if (pictures.size() < 2)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

    std::vector<VideoFile> videos = listVideos(videoPrefix);
    std::vector<VideoFile> newestFirst = videos;
    std::sort(newestFirst.begin(), newestFirst.end(),
              [](const VideoFile& a, const VideoFile& b)
              { return a.last != b.last ? a.last > b.last : a.first > b.first; });
    for (const VideoFile& video : newestFirst)
    {
        Descriptor fd(::open(video.path.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        const std::optional<OdmlAvi::Layout> layout = OdmlAvi::read(OdmlAvi::FileSource(fd.get()));
        if (!layout || layout->fps != fps || !OdmlAvi::Writer::canGrow(*layout))
            continue;
        const std::optional<Record> record = decode(layout->note, *layout);
        // The name is the record's, or the one it had before the rename that
        // a kill interrupted.
        if (!record || record->first != video.first ||
            (video.last != record->last && video.last != record->previous) ||
            record->considered > pictures.size() || digestOf(pictures, record->considered) != record->digest)
            continue;
        return grow(picPath, videoPrefix, video, fd.get(), *layout, *record, pictures, videos, warnings,
                    options);
    }
    return rebuild(picPath, videoPrefix, fps, pictures, videos, warnings, options);
}
} // namespace Timer
