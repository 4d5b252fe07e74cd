#include "timer/VideoAssembly.h"

#include "camera/AtomicFile.h"
#include "camera/Messages.h"
#include "timer/Messages.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace Timer
{
namespace
{
// "IMG_" + 20160102T030405Z + ".jpg": the names pictures are saved under.
bool isPictureName(const std::string& name)
{
    if (name.size() != 24 || name.compare(0, 4, "IMG_") != 0 || name.compare(19, 5, "Z.jpg") != 0 ||
        name[12] != 'T')
        return false;
    for (std::size_t i = 4; i < 19; ++i)
    {
        if (i != 12 && !std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

std::string stampOf(const std::string& name)
{
    return name.substr(4, 15);
}
} // namespace

Assembly assembleVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                       std::ostream& warnings)
{
    std::vector<std::string> names;
    Poco::File(picPath).list(names);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isPictureName(n); }),
        names.end());
    std::sort(names.begin(), names.end());
    if (names.size() < 2)
        throw Poco::ApplicationException(Messages::lessThanTwoPictures);

    const std::string temporary = AtomicFile::temporaryNameFor(videoPrefix + "video") + ".avi";
    cv::VideoWriter writer;
    cv::Size size;
    std::string first, last;
    int frames = 0;
    try
    {
        for (const std::string& name : names)
        {
            const cv::Mat image = cv::imread(picPath + name, cv::IMREAD_COLOR);
            if (image.empty())
            {
                warnings << (Messages::skippingPicture + picPath + name + Messages::notAPicture + "\n")
                         << std::flush;
                continue;
            }
            if (!writer.isOpened())
            {
                size = image.size();
                if (!writer.open(temporary, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size, true))
                    throw Poco::ApplicationException(Messages::videoNotOpened);
                first = name;
            }
            else if (image.size() != size)
            {
                warnings << (Messages::skippingPicture + picPath + name + Messages::otherSize + "\n")
                         << std::flush;
                continue;
            }
            writer.write(image);
            last = name;
            ++frames;
        }
        writer.release();
        if (frames < 2)
            throw Poco::ApplicationException(Messages::lessThanTwoPictures);
    }
    catch (...)
    {
        writer.release();
        std::remove(temporary.c_str());
        throw;
    }
    const std::string video = videoPrefix + stampOf(first) + " - " + stampOf(last) + ".avi";
    AtomicFile::commit(temporary, video, Messages::videoNotOpened);
    return {video, frames};
}
} // namespace Timer
