/*
 * Wording for logs and exceptions, kept as constants so that the code that logs or throws holds
 * only the values. Many entries are fragments: the caller joins them with names, counts and
 * causes, so the spaces, colons and commas at their ends are part of the finished sentence. They
 * are plain C strings, so one side of each + must already be a std::string.
 */
#pragma once

// Every text of the timer library that a user can see.
namespace Messages
{
constexpr const char* lessThanTwoPictures = "Less than 2 pictures in directory!";
constexpr const char* pictureSkipped = "Skipped picture ";
constexpr const char* pictureUnreadable = "it could not be read";
constexpr const char* pictureNotJpeg = "not a complete JPEG";
constexpr const char* pictureOtherFormat = "its size or format differs from the first picture's";
constexpr const char* notEnoughSpace = "Not enough free space in ";
constexpr const char* videoKept = "Video ";
constexpr const char* videoKeptReason =
    " is kept as it is and a new video begins with the next pictures, since writing it anew does not fit: ";
// With the next three parts: "Video a.avi is only appended to: 120 pictures up to its end now, 118
// when written; late, ...".
constexpr const char* videoOnlyAppended = "Video ";
constexpr const char* videoPicturesNow = " is only appended to: ";
constexpr const char* videoPicturesThen = " pictures up to its end now, ";
constexpr const char* videoPicturesLeftOut =
    " when written; late, out-of-order, changed and deleted pictures are left out of it";
constexpr const char* removedSuperseded = "Removed superseded video ";
constexpr const char* skippedLink = "Skipped symbolic link ";
constexpr const char* skippedLinkReason = ": links inside the media folders are not followed";
constexpr const char* removedStaleTemporary = "Removed stale temporary ";
constexpr const char* subSecondPeriod = "Warning: a picture every ";
constexpr const char* subSecondPeriodReason = " ms: pictures are named to the second, so the first picture "
                                              "of each second is kept and the others are skipped";
constexpr const char* cameraLost = "Camera lost: ";
constexpr const char* cameraLostMissing = " misses its pictures until the camera is back";
// Singular and plural come in pairs that start with a space, to follow a count: "1 picture
// missed", "3 pictures missed".
constexpr const char* pictureMissed = " picture missed while the camera was lost";
constexpr const char* picturesMissed = " pictures missed while the camera was lost";
constexpr const char* pictureNotSaved = " picture not saved for lack of space";
constexpr const char* picturesNotSaved = " pictures not saved for lack of space";
constexpr const char* videoNotSaved = " video not saved for lack of space";
constexpr const char* videosNotSaved = " videos not saved for lack of space";
constexpr const char* motionEventStarted = "Motion event started: ";
constexpr const char* motionEventEnded = "Motion event ended: started ";
constexpr const char* motionLargest = "largest change ";
// This and the next text give the reason an event was cut short, and follow "; " in its closing
// line.
constexpr const char* motionCameraLost = "camera lost: ";
constexpr const char* motionWatchStopped = "the watch stopped";
constexpr const char* motionError = "error: ";
constexpr const char* motionClip = "Motion clip could not be saved";
// Logged once per clip, with the frames written so far between the two parts; 0 when no clip was
// opened.
constexpr const char* motionClipClosed = "Motion clip closed at ";
constexpr const char* motionClipClosedFrames = " frames, the event goes on without it: ";
// No colon at the end: Poco puts ": " between an exception's message and its argument.
constexpr const char* motionPicture = "Motion picture could not be saved";
constexpr const char* motionCommandFailed = "Motion event command failed: ";
// Follows the command line and ": ", as in "Motion event command failed: notify: exit status 3".
constexpr const char* motionExitStatus = "exit status ";
constexpr const char* motionSignal = "ended by signal ";
constexpr const char* motionNotDecoded = "the camera's JPEG does not decode";
} // namespace Messages
