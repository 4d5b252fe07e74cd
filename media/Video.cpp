#include "media/Video.h"

#include "media/Messages.h"

#include <Poco/Exception.h>
#include <opencv2/core/check.hpp>

namespace
{
std::string describe(cv::Size size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}
} // namespace

Video::Video(const std::string& path, int framesPerSecond, cv::Size frameSize) : _frameSize(frameSize)
{
    // OpenCV's own MJPEG writer accepts an empty size and then writes frames
    // no player can show.
    if (framesPerSecond <= 0 || frameSize.width <= 0 || frameSize.height <= 0)
        throw Poco::ApplicationException(Messages::videoNotOpened);
    try
    {
        _writer.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), framesPerSecond, frameSize, true);
    }
    catch (const cv::Exception&)
    {
        _writer.release();
    }
    if (!_writer.isOpened())
        throw Poco::ApplicationException(Messages::videoNotOpened);
}

Video::~Video()
{
    _writer.release();
}

void Video::record(const cv::Mat& frame)
{
    // The writer's backends differ on a frame that does not fit: most drop it
    // without a word, OpenCV's own MJPEG writer fails an assertion.
    if (frame.size() != _frameSize)
        throw Poco::InvalidArgumentException(Messages::frameSizeDiffers, describe(frame.size()) + " given, " +
                                                                             describe(_frameSize) +
                                                                             " expected");
    if (frame.type() != CV_8UC3)
        throw Poco::InvalidArgumentException(Messages::frameNotColour,
                                             cv::typeToString(frame.type()) + " given");
    _writer.write(frame);
}
