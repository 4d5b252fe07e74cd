#pragma once

#include "camera/Camera.h"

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
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture();

    void setVerbose(bool verbose);
    void echoIfVerbose(const std::string& message);

    // Reads the next frame; a failed read leaves the frame empty, which save
    // reports.
    void snap();
    // Draws the date band onto the frame.
    void displayDate();
    // The frame, sharing its pixels.
    cv::Mat get();

    // Saves the frame to prefix + "IMG_" + name + ".jpg"; an empty name means
    // the current UTC time. The prefix is put in front as it is, so a
    // directory needs its trailing "/". Throws Poco::LogicException when there
    // is no frame and Poco::WriteFileException when the file cannot be
    // written.
    void save(std::string prefix, std::string name);

private:
    cv::VideoCapture _capture;
    cv::Mat _frame;
    bool _verbose;
    int _quality = 0;
};
