/*
 * Supplies the fixed wording for exceptions, log lines and journal reasons. Some texts are whole,
 * others are pieces that the caller joins around a path, an encoder name or a cause, so their edge
 * blanks and punctuation matter.
 */
#pragma once

// Every text of the render library that a user can see.
namespace Render::Messages
{
constexpr const char* noPictureInSpan = "No picture in the span";
constexpr const char* notAStamp = "Not a UTC stamp such as 20160102T030405";
constexpr const char* notADay = "Not a UTC day such as 20160102";
constexpr const char* spanReversed = "The span ends before it starts";
constexpr const char* badEveryNth = "Every n-th picture needs n of 1 or more";
constexpr const char* badLength = "A film's length must be more than 0 seconds";
// The limits in this text and the next two repeat the checks in Mp4Renderer's constructor; change
// both together.
constexpr const char* badFrameRate = "The frame rate must be from 1 to 240";
constexpr const char* badWidth = "The width must be 0 (the pictures') or from 16 to 8192";
constexpr const char* badQuality = "The quality must be from 0 to 51";
constexpr const char* unknownEncoder = "Unknown encoder (auto, libx264, h264_v4l2m2m or libopenh264)";
constexpr const char* encoderUnavailable = "Encoder could not be opened: ";
// First half of one log line: the reason goes between this and encoderFallbackTo, which closes the
// bracket.
constexpr const char* encoderFallback = "Render: the hardware encoder h264_v4l2m2m could not be opened (";
constexpr const char* encoderFallbackTo = "), encoding with libx264 instead";
constexpr const char* pictureSkipped = "Render: skipped picture ";
constexpr const char* pictureUnreadable = ": it could not be read or decoded";
constexpr const char* noPictureReadable = "None of the span's pictures could be read";
constexpr const char* filmNotWritten = "Film could not be written";
constexpr const char* journalUnreadable = "Render journal could not be read: ";
constexpr const char* journalUnwritable = "Render journal could not be written: ";
// Also compared, not just shown: RenderQueue looks for this exact reason to pick the folders it
// clears of stale temporaries.
constexpr const char* notDone = "not done: the program ended";
constexpr const char* cancelled = "cancelled";
} // namespace Render::Messages
