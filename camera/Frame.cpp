// Frame's own members, until the feed that makes frames is built.
#include "camera/Feed.h"

#include "camera/Messages.h"
#include "camera/Overlay.h"

#include <Poco/Exception.h>
#include <opencv2/imgcodecs.hpp>

namespace Camera
{
Frame::Frame(cv::Mat image, Poco::Timestamp captured, std::uint64_t number, int quality)
    : _image(std::move(image)), _captured(captured), _number(number), _quality(quality)
{
}

// The first call makes the dated copy and keeps it; other threads calling meanwhile wait in
// call_once and then share it.
const cv::Mat& Frame::dated() const
{
    std::call_once(_datedOnce,
                   [this]
                   {
                       // Copying a cv::Mat shares its pixels, so without clone() the date would be
                       // drawn into _image as well.
                       _dated = _image.clone();
                       Overlay().putDateOnPicture(_dated);
                   });
    return _dated;
}

const std::vector<unsigned char>& Frame::jpeg() const
{
    // If encoding throws, the flag stays unset and the next call tries again. dated() has its own
    // flag, so calling it in here does not deadlock.
    std::call_once(_jpegOnce,
                   [this]
                   {
                       std::vector<int> params;
                       // With 0 or less, params stays empty and OpenCV uses its default quality.
                       if (_quality > 0)
                           params = {cv::IMWRITE_JPEG_QUALITY, _quality};
                       if (!cv::imencode(".jpg", dated(), _jpeg, params))
                           throw Poco::WriteFileException(Messages::pictureNotSaved);
                   });
    return _jpeg;
}
} // namespace Camera

// Placeholders until the feed is built.
namespace Camera
{
Feed::Hold::~Hold() = default;
FramePtr Feed::next(std::uint64_t, std::chrono::milliseconds)
{
    throw Poco::NotImplementedException("Feed::next");
}
FeedState Feed::state() const
{
    throw Poco::NotImplementedException("Feed::state");
}
std::unique_ptr<Feed::Hold> Feed::hold()
{
    throw Poco::NotImplementedException("Feed::hold");
}
} // namespace Camera
