#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <string>

// A Motion-JPEG video file that frames are appended to one at a time; the
// container follows from the extension of the path (".avi"). The file is
// finalised when the Video goes.
//
// The writer has to know the frame size before the first frame, so it is
// given to the constructor: for camera pictures, the size of the first frame
// taken (Picture::get().size()) or the open capture's frame width and height.
// Every recorded frame must then have that size.
class Video
{
public:
    // Opens path for 8-bit colour frames of frameSize at framesPerSecond.
    // Throws Poco::ApplicationException "Video could not be opened!" when the
    // file cannot be written, there is no encoder for its extension, the rate
    // is not positive or the size is empty.
    Video(const std::string& path, int framesPerSecond, cv::Size frameSize);
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;
    ~Video();

    // Appends the frame. A frame of another size than the video's, or not
    // 8-bit with three channels, throws Poco::InvalidArgumentException and
    // leaves the file as it was, so the frames before it stay playable.
    void record(const cv::Mat& frame);

    cv::Size frameSize() const { return _frameSize; }

private:
    cv::VideoWriter _writer;
    cv::Size _frameSize;
};
