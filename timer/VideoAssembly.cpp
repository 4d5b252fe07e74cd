#include "timer/VideoAssembly.h"

#include "camera/AtomicFile.h"
#include "camera/Jpeg.h"
#include "camera/Messages.h"
#include "camera/MjpegAviWriter.h"
#include "timer/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace Timer
{
namespace
{
// Lists the pictures of the directory in the order they were taken.
std::vector<std::string> listPictures(const std::string& picPath)
{
    std::vector<std::string> names;
    Poco::File(picPath).list(names);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isPictureName(n); }),
        names.end());
    std::sort(names.begin(), names.end());
    return names;
}

// One write a line: the warnings of several timelapses share standard error.
void warn(std::ostream& warnings, const std::string& path, const char* reason)
{
    warnings << (Messages::pictureSkipped + path + ": " + reason + "\n") << std::flush;
}
} // namespace

Assembly assembleVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                       std::ostream& warnings)
{
    const std::vector<std::string> names = listPictures(picPath);
    if (names.size() < 2)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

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

    for (const std::string& name : names)
    {
        const std::string path = picPath + name;
        const Read read = readWholeFile(path, bytes);
        if (read == Read::notAFile)
            continue;
        if (read == Read::failed)
        {
            warn(warnings, path, Messages::pictureUnreadable);
            continue;
        }
        const std::optional<Jpeg::Frame> frame = Jpeg::readFrame(bytes.data(), bytes.size());
        if (!frame)
        {
            warn(warnings, path, Messages::pictureNotJpeg);
            continue;
        }
        if (!format)
        {
            format = frame;
            firstName = name;
            first.swap(bytes);
            continue;
        }
        if (!frame->sameFormat(*format))
        {
            warn(warnings, path, Messages::pictureOtherFormat);
            continue;
        }
        if (!writer)
        {
            temporary.emplace(videoPrefix + stampOf(firstName) + ".avi");
            writer = std::make_unique<MjpegAviWriter>(temporary->name(), fps, format->width, format->height);
            writer->write(first.data(), first.size());
            std::vector<unsigned char>().swap(first);
        }
        writer->write(bytes.data(), bytes.size());
        lastName = name;
    }
    if (!writer)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

    writer->finish();
    const std::string video = videoPrefix + stampOf(firstName) + " - " + stampOf(lastName) + ".avi";
    temporary->commit(video, Messages::videoNotWritten);
    return Assembly{video, writer->frames(), writer->frames(), false};
}
} // namespace Timer
