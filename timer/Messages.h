#pragma once

// Every text of the timer library that a user can see.
namespace Messages
{
constexpr const char* lessThanTwoPictures = "Less than 2 pictures in directory!";
constexpr const char* pictureSkipped = "Skipped picture ";
constexpr const char* pictureUnreadable = "it could not be read";
constexpr const char* pictureNotJpeg = "not a complete JPEG";
constexpr const char* pictureOtherFormat = "its size or format differs from the first picture's";
} // namespace Messages
