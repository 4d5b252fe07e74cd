/*
 * Takes a still from a camera it opened itself or from a shared feed frame, then dates and stores
 * it. Callers run snap, optionally displayDate, then save, which all work on _frame. A shared
 * frame brings its own dated image and JPEG, while other pictures are drawn on and encoded here.
 * save turns encoder errors into Poco exceptions and, given no name, looks for a free second.
 */
#include "camera/Picture.h"

#include "camera/DateTimeString.h"
#include "camera/Messages.h"
#include "camera/Overlay.h"
#include "media/AtomicFile.h"

#include <Poco/Exception.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <iostream>
#include <thread>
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
    // With neither a shared frame nor an open capture _frame stays as it was, so on a new Picture
    // it is empty and save throws.
    if (_shared)
        _frame = _shared->image();
    else if (_capture.isOpened())
        _capture >> _frame;
}

void Picture::displayDate()
{
    if (_shared)
    {
        // Switching to the frame's dated image, rather than drawing here, keeps the band off
        // pixels that other users of the frame see.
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
    // Points at the shared frame's bytes or at encoded, which is declared out here so that it
    // outlives the branch that fills it.
    const std::vector<unsigned char>* jpeg = nullptr;
    std::vector<unsigned char> encoded;
    if (_dated)
    {
        // _dated is set only where _shared is non-null, so the dereference below holds.
        try
        {
            jpeg = &_shared->jpeg();
        }
        catch (const Poco::WriteFileException& exc)
        {
            throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " +
                                               fileName(prefix, name.empty() ? stamp() : name),
                                           exc.message());
        }
    }
    else
    {
        // A quality of 0, as for a picture made from a feed frame, passes no parameter and leaves
        // OpenCV's default.
        std::vector<int> params;
        if (_quality > 0)
            params = {cv::IMWRITE_JPEG_QUALITY, _quality};
        bool done = false;
        try
        {
            done = cv::imencode(".jpg", _frame, encoded, params);
        }
        catch (const cv::Exception& e)
        {
            throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " +
                                               fileName(prefix, name.empty() ? stamp() : name),
                                           e.err);
        }
        // imencode can also fail by returning false, without an exception.
        if (!done)
            throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " +
                                               fileName(prefix, name.empty() ? stamp() : name),
                                           "JPEG encoder failed");
        jpeg = &encoded;
    }

    if (!name.empty())
    {
        AtomicFile::write(fileName(prefix, name), *jpeg, Messages::pictureNotSaved);
        _savedFile = fileName(prefix, name);
    }
    else
    {
        // Named by the time, never replacing a picture: a second that has
        // one already sends this one to the next second, once the clock is
        // there, so that its name stays true and free.
        Poco::Timestamp time = _shared ? _shared->captured() : Poco::Timestamp();
        // Attempts 0 to 4 try at most five names; the fifth failure throws without another sleep.
        for (int attempt = 0;; ++attempt)
        {
            name = stamp(time);
            if (AtomicFile::writeNew(fileName(prefix, name), *jpeg, Messages::pictureNotSaved))
                break;
            if (!_waitForFreeName)
                throw Poco::FileExistsException(fileName(prefix, name));
            if (attempt + 1 == maxSecondsLater)
                throw Poco::WriteFileException(std::string(Messages::pictureNotSaved) + " to " +
                                                   fileName(prefix, name),
                                               Messages::secondsTaken);
            const Poco::Timestamp::TimeVal second = Poco::Timestamp::resolution();
            // Rounds up to the next whole second, even from an exact one: 12.3 s and 12.0 s both
            // become 13.0 s.
            time = Poco::Timestamp((time.epochMicroseconds() / second + 1) * second);
            const Poco::Timestamp::TimeDiff ahead = time - Poco::Timestamp();
            // A frame captured some seconds ago may find its next second already past, and then
            // the retry is immediate.
            if (ahead > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(ahead));
        }
        // Reached only after a successful write, so a throw leaves the former path in place.
        _savedFile = fileName(prefix, name);
    }
    echoIfVerbose("Saved " + name + " to " + prefix + " successfully!");
}

std::string Picture::fileName(const std::string& prefix, const std::string& name)
{
    return prefix + "IMG_" + name + ".jpg";
}

std::string Picture::stamp(const Poco::Timestamp& time)
{
    return DateTimeString().getISO(true, true, time);
}

std::string Picture::stamp() const
{
    return stamp(_shared ? _shared->captured() : Poco::Timestamp());
}
