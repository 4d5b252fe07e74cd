#pragma once

#include "camera/Camera.h"
#include "camera/Feed.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include <string>

// One still picture: opens the camera on construction, grabs a frame on
// request, and saves it as a JPEG named by the UTC time. Every shot uses a
// fresh Picture, so the camera is open only for that shot.
class Picture
{
public:
    // Opens the first capture device.
    Picture();
    // Opens the given capture source (see Camera::open).
    explicit Picture(const std::string& source);
    // Opens the camera as the settings say and saves at their JPEG quality.
    explicit Picture(const Camera::Settings& settings);
    // A picture of a frame already taken from a feed, which stays shared and
    // untouched: the date band and the JPEG are the frame's own, made once
    // for every user of the frame, and the picture is named by the frame's
    // capture time. A null frame is a shot that gave no frame.
    explicit Picture(Camera::FramePtr frame);
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture();

    void setVerbose(bool verbose);
    // With false, save throws Poco::FileExistsException instead of waiting
    // for the next second when its second's name is taken: a timelapse keeps
    // its rate and skips that picture instead.
    void setWaitForFreeName(bool wait) { _waitForFreeName = wait; }
    void echoIfVerbose(const std::string& message);

    // Reads the next frame; a failed read leaves the frame empty, which save
    // reports.
    void snap();
    // Draws the date band onto the frame.
    void displayDate();
    // The frame, sharing its pixels.
    cv::Mat get();

    // Saves the frame to prefix + "IMG_" + name + ".jpg"; an empty name means
    // the UTC time of the frame's capture (or of now), and never replaces a
    // picture: when that second's name is taken, by this process or another,
    // the picture waits for the next second and takes its name, up to a few
    // seconds later. The prefix is put in front as it is, so a directory
    // needs its trailing "/". Throws Poco::LogicException when there is no
    // frame and Poco::WriteFileException when the file cannot be written or
    // no name is free; savedFile() is set only when the file was written.
    void save(std::string prefix, std::string name);
    // The path of the last picture saved.
    const std::string& savedFile() const { return _savedFile; }

private:
    static constexpr int maxSecondsLater = 5;
    static std::string fileName(const std::string& prefix, const std::string& name);
    static std::string stamp(const Poco::Timestamp& time);
    std::string stamp() const;

    Camera::FramePtr _shared;
    bool _dated = false;
    cv::VideoCapture _capture;
    cv::Mat _frame;
    bool _verbose;
    bool _waitForFreeName = true;
    int _quality = 0;
    std::string _savedFile;
};
