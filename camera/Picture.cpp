#include "camera/Picture.h"

#include "camera/AtomicFile.h"
#include "camera/DateTimeString.h"
#include "camera/Messages.h"
#include "camera/Overlay.h"

#include <Poco/Exception.h>
#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <vector>

Picture::Picture() : Picture(Camera::defaultSource) {}

Picture::Picture(const std::string& source) : Picture(Camera::Settings{source}) {}

Picture::Picture(const Camera::Settings& settings) : _verbose(false), _quality(settings.quality)
{
    _capture = Camera::open(settings);
}

Picture::Picture(Camera::FramePtr frame) : _shared(std::move(frame)), _verbose(false) {}

Picture::~Picture()
{
    _frame.release();
    _capture.release();
}

void Picture::setVerbose(bool verbose)
{
    _verbose = verbose;
}

void Picture::echoIfVerbose(const std::string& message)
{
    if (_verbose)
        std::cout << message << std::endl;
}

void Picture::snap()
{
    echoIfVerbose(Messages::snapping);
    if (_shared)
        _frame = _shared->image();
    else if (_capture.isOpened())
        _capture >> _frame;
}

void Picture::displayDate()
{
    if (_shared)
    {
        _frame = _shared->dated();
        _dated = true;
    }
    else
        Overlay().putDateOnPicture(_frame);
}

cv::Mat Picture::get()
{
    return _frame;
}

void Picture::save(std::string prefix, std::string name)
{
    if (_frame.empty())
        throw Poco::LogicException(Messages::frameEmpty);
    if (name.empty())
        name = _shared ? DateTimeString().getISO(true, true, _shared->captured())
                       : DateTimeString().getISO(true, true);
    const std::string file = prefix + "IMG_" + name + ".jpg";
    if (_dated)
    {
        const std::vector<unsigned char>* jpeg = nullptr;
        try
        {
            jpeg = &_shared->jpeg();
        }
        catch (const Poco::WriteFileException& exc)
        {
            throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " + file,
                                           exc.message());
        }
        AtomicFile::write(file, *jpeg, Messages::pictureNotSaved);
        _savedFile = file;
        echoIfVerbose("Saved " + name + " to " + prefix + " successfully!");
        return;
    }

    std::vector<int> params;
    if (_quality > 0)
        params = {cv::IMWRITE_JPEG_QUALITY, _quality};
    std::vector<unsigned char> jpeg;
    try
    {
        if (!cv::imencode(".jpg", _frame, jpeg, params))
            throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " + file,
                                           "JPEG encoder failed");
    }
    catch (const cv::Exception& e)
    {
        throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " + file, e.err);
    }
    AtomicFile::write(file, jpeg, Messages::pictureNotSaved);
    _savedFile = file;

    echoIfVerbose("Saved " + name + " to " + prefix + " successfully!");
}
