#pragma once

// Every text of the timer library that a user can see.
namespace Messages
{
constexpr const char* lessThanTwoPictures = "Less than 2 pictures in directory!";
constexpr const char* skippingPicture = "Skipping picture ";
constexpr const char* notAPicture = ": not a readable JPEG";
constexpr const char* otherSize = ": its size differs from the first picture's";
} // namespace Messages
