#pragma once

// Every text of the camera library that a user can see.
namespace Messages
{
constexpr const char* cameraNotOpened = "Camera could not be opened!";
constexpr const char* frameEmpty = "Frame is empty!";
constexpr const char* pictureNotSaved = "Picture could not be saved";
constexpr const char* secondsTaken = "a picture holds the name of each of these seconds";
constexpr const char* videoNotOpened = "Video could not be opened!";
constexpr const char* videoIndexFull = "Video has no room for more segments";
constexpr const char* videoNotWritten = "Video could not be written";
constexpr const char* snapping = "Snapping picture...";
constexpr const char* frameSizeDiffers = "Frame size differs from the video's";
constexpr const char* frameNotColour = "Frame is not an 8-bit colour image";
} // namespace Messages
