#pragma once

// Every text of the media library that a user can see.
namespace Messages
{
constexpr const char* videoNotOpened = "Video could not be opened!";
constexpr const char* videoIndexFull = "Video has no room for more segments";
constexpr const char* videoNotWritten = "Video could not be written";
constexpr const char* frameSizeDiffers = "Frame size differs from the video's";
constexpr const char* frameNotColour = "Frame is not an 8-bit colour image";
} // namespace Messages
