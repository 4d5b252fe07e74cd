#pragma once

// Every text of the camera library that a user can see.
namespace Messages
{
constexpr const char* cameraNotOpened = "Camera could not be opened!";
constexpr const char* frameEmpty = "Frame is empty!";
constexpr const char* pictureNotSaved = "Picture could not be saved";
constexpr const char* secondsTaken = "a picture holds the name of each of these seconds";
constexpr const char* snapping = "Snapping picture...";
} // namespace Messages
