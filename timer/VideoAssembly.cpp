/*
 * Turns a listing of timestamped JPEG pictures into one Motion-JPEG video, or hands back the
 * earlier result when nothing changed. assembleVideo lists the pictures, asks LastAssembly whether
 * that listing and the video on disk still match, and otherwise reads the pictures one at a time,
 * so at most two are held in memory. The finished temporary is renamed into place before
 * LastAssembly remembers it, because remembering takes the size and time of the final file.
 */
#include "timer/VideoAssembly.h"

#include "media/AtomicFile.h"
#include "media/Jpeg.h"
#include "media/Messages.h"
#include "media/MjpegAviWriter.h"
#include "timer/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/SHA1Engine.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace Timer
{
namespace
{
// One write a line: the warnings of several timelapses share standard error.
void warn(std::ostream& warnings, const std::string& path, const char* reason)
{
    warnings << (Messages::pictureSkipped + path + ": " + reason + "\n") << std::flush;
}

// Leaves size and modified untouched when stat fails, so callers must check the result first.
bool fileState(const std::string& path, std::uint64_t& size, std::int64_t& modified)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    size = static_cast<std::uint64_t>(status.st_size);
    // Nanoseconds since the epoch, so that two writes within one second can still differ: 5 s and
    // 7 ns give 5000000007.
    modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return true;
}
} // namespace

Assembly assembleVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                       std::ostream& warnings, BadPictures* bad, LastAssembly* last)
{
    const std::vector<PictureFile> pictures = listPictureFiles(picPath, &warnings);
    if (pictures.size() < 2)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);
    if (last)
    {
        // Asked before any picture is opened, so an unchanged directory costs a listing and a
        // hash, not a read of each file.
        if (std::optional<Assembly> same = last->same(pictures))
            return *same;
    }

    // The video is opened only once a second usable picture turns up, so
    // that a directory with one usable picture reports just that. Until then
    // the first picture waits in its own buffer.
    std::vector<unsigned char> first;
    std::vector<unsigned char> bytes;
    std::optional<Jpeg::Frame> format;
    std::string firstName;
    std::string lastName;
    // Declared before the writer so that the writer closes the file before
    // the temporary is removed.
    std::optional<AtomicFile::Temporary> temporary;
    std::unique_ptr<MjpegAviWriter> writer;

    for (const PictureFile& picture : pictures)
    {
        const std::string& name = picture.name;
        if (bad && bad->isBroken(picture))
            continue;
        const std::string path = picPath + name;
        const Read read = readWholeFile(path, bytes);
        // Passed over with no warning and no entry in bad, unlike a file that fails to read.
        if (read == Read::notAFile)
            continue;
        std::optional<Jpeg::Frame> frame;
        if (read == Read::ok)
            frame = Jpeg::readFrame(bytes.data(), bytes.size());
        if (!frame)
        {
            // Without bad there is no memory between calls, so the same picture is warned about on
            // each one.
            if (!bad || bad->add(picture, BadPictures::Kind::broken))
                warn(warnings, path,
                     read == Read::ok ? Messages::pictureNotJpeg : Messages::pictureUnreadable);
            continue;
        }
        if (!format)
        {
            format = frame;
            firstName = name;
            // Hands the picture over without copying it; bytes takes the empty buffer and the next
            // read fills it.
            first.swap(bytes);
            continue;
        }
        // The first readable JPEG sets the format, not the majority: after one of 640x480, two of
        // 1280x720 are both skipped and no video is made.
        if (!frame->sameFormat(*format))
        {
            if (!bad || bad->add(picture, BadPictures::Kind::otherFormat))
                warn(warnings, path, Messages::pictureOtherFormat);
            continue;
        }
        if (!writer)
        {
            // Named by the first stamp alone, as the last one is known only after the loop.
            temporary.emplace(videoPrefix + stampOf(firstName) + ".avi");
            writer = std::make_unique<MjpegAviWriter>(temporary->name(), fps, format->width, format->height);
            writer->write(first.data(), first.size(), pictureMicros(firstName));
            // Swapping with an empty vector frees the memory, which clear() would keep until the
            // end.
            std::vector<unsigned char>().swap(first);
        }
        writer->write(bytes.data(), bytes.size(), pictureMicros(name));
        lastName = name;
    }
    // The earlier check counted files; this one counts usable pictures, and no temporary exists
    // yet when it throws.
    if (!writer)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

    writer->finish();
    const std::string video = videoPrefix + stampOf(firstName) + " - " + stampOf(lastName) + ".avi";
    temporary->commit(video, Messages::videoNotWritten);
    const Assembly assembly{video, writer->frames(), writer->frames(), false};
    if (last)
        last->remember(pictures, assembly);
    return assembly;
}

std::string LastAssembly::digest(const std::vector<PictureFile>& pictures)
{
    Poco::SHA1Engine engine;
    // The separators keep neighbouring fields apart: size 1 with time 23 hashes differently from
    // size 12 with time 3.
    for (const PictureFile& p : pictures)
        engine.update(p.name + '\0' + std::to_string(p.size) + '\0' + std::to_string(p.modified) + '\n');
    const Poco::DigestEngine::Digest& bytes = engine.digest();
    return std::string(bytes.begin(), bytes.end());
}

std::optional<Assembly> LastAssembly::same(const std::vector<PictureFile>& pictures) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    // An empty digest means nothing is remembered. The hash comes last, so it is computed only
    // when the video itself is unchanged.
    if (_digest.empty() || !fileState(_assembly.video, size, modified) || size != _size ||
        modified != _modified || digest(pictures) != _digest)
        return std::nullopt;
    Assembly assembly = _assembly;
    assembly.added = 0;
    return assembly;
}

void LastAssembly::remember(const std::vector<PictureFile>& pictures, const Assembly& assembly)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _assembly = assembly;
    // If the new video cannot be examined, the empty digest makes the next same() find no match.
    _digest = fileState(assembly.video, _size, _modified) ? digest(pictures) : std::string();
}
} // namespace Timer
