#pragma once

// Every text of the camera library that a user can see.
namespace Messages
{
constexpr const char* cameraNotOpened = "Camera could not be opened!";
constexpr const char* frameEmpty = "Frame is empty!";
constexpr const char* pictureNotSaved = "Picture could not be saved";
constexpr const char* secondsTaken = "a picture holds the name of each of these seconds";
constexpr const char* snapping = "Snapping picture...";
// "Camera frame refused: <source>: it claims 16000x16000 pixels, more than
// the budget of 12000000 (camera.max-pixels); further ones are counted"
constexpr const char* frameRefused = "Camera frame refused: ";
constexpr const char* itClaims = ": it claims ";
constexpr const char* overBudget = " pixels, more than the budget of ";
constexpr const char* furtherCounted = " (camera.max-pixels); further ones are counted";
// Why the camera is lost when its frames are refused for their size.
constexpr const char* framesOverBudget = "frames over the pixel budget";
// Why a stream URL did not open, after "Camera could not be opened!: ".
constexpr const char* redirectRefused = "the camera redirects to another host, ";
constexpr const char* redirectAllowedBy = " (camera.follow-redirects = true allows it)";
constexpr const char* tooManyRedirects = "the camera redirects more than 5 times";
constexpr const char* badRedirect = "the camera redirects to an address that does not parse";
} // namespace Messages
