#include "timer/VideoAssembly.h"

#include "camera/AtomicFile.h"
#include "camera/Jpeg.h"
#include "camera/Messages.h"
#include "camera/MjpegAviWriter.h"
#include "timer/Messages.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Timer
{
namespace
{
constexpr std::size_t stampStart = 4;   // after "IMG_"
constexpr std::size_t stampLength = 15; // 20160102T030405, without the zone

// "IMG_20160102T030405Z.jpg"
bool isPictureName(const std::string& name)
{
    const auto digits = [&name](std::size_t from, std::size_t count)
    {
        return std::all_of(name.begin() + from, name.begin() + from + count,
                           [](unsigned char c) { return std::isdigit(c); });
    };
    return name.size() == 24 && name.compare(0, 4, "IMG_") == 0 && digits(4, 8) && name[12] == 'T' &&
           digits(13, 6) && name[19] == 'Z' && name.compare(20, 4, ".jpg") == 0;
}

std::string stampOf(const std::string& name)
{
    return name.substr(stampStart, stampLength);
}

enum class Read
{
    ok,
    notAFile,
    failed
};

// Reads a whole file into bytes, reusing its capacity, so that streaming
// thousands of pictures allocates only when a bigger one comes along.
Read readFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Read::failed;
    struct stat status;
    Read result = Read::ok;
    if (::fstat(fd, &status) != 0)
        result = Read::failed;
    else if (!S_ISREG(status.st_mode))
        result = Read::notAFile;
    else
    {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size())
        {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                result = Read::failed;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // A picture that shrank while being read is as good as truncated:
        // the JPEG check refuses it.
        bytes.resize(done);
    }
    ::close(fd);
    return result;
}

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

void warn(std::ostream& warnings, const std::string& path, const char* reason)
{
    warnings << Messages::pictureSkipped << path << ": " << reason << std::endl;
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
        const Read read = readFile(path, bytes);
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
    return Assembly{video, writer->frames()};
}
} // namespace Timer
