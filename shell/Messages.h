#pragma once

// Every text of the shell that a user can see.
namespace Messages
{
constexpr const char* prompt = "lumivex>";
constexpr const char* unknownArgument = "Unknown argument";
constexpr const char* timelapseUsage = "Usage: 'timelapse [start] [intervalSnap] [intervalCreate] [FPS]'";
constexpr const char* timelapseWrongUse =
    "Wrong use of arguments! Use following format: 'timelapse [start] [intervalSnap] [intervalCreate] [FPS]'";
constexpr const char* startingTimelapse = "Starting timelapse...";
constexpr const char* stopUsage = "Usage: 'stop [number]', with the number that 'status' shows";
constexpr const char* invalidTimelapseNumber = "Invalid timelapse number: '";
constexpr const char* timelapseStoppedLine = "Timelapse stopped: ";
constexpr const char* noTimelapse = "No timelapse is running.";
constexpr const char* cameraClosed = "closed";
constexpr const char* cameraOpen = "open, ";
constexpr const char* framesPerSecond = " frames per second";
constexpr const char* cameraLost = "lost since ";
constexpr const char* missedWhileLost = " missed while the camera was lost";
constexpr const char* skippedLate = " skipped as late";
constexpr const char* waitingForPictures = "waiting for a second picture before the first video";
constexpr const char* uploadsTo = "Uploads to ";
constexpr const char* uploadsWaiting = " waiting, ";
constexpr const char* uploadsCopied = " copied since the start";
constexpr const char* uploadsFailing = ", failing";
constexpr const char* motionWaitingForCamera = ", waiting for the camera";
constexpr const char* mediaNotSwept = "Media: not counted yet (see storage.sweep-seconds)";
constexpr const char* mediaKinds[] = {"Motion events", "Timelapse pictures", "Timelapse folders", "Shots"};
constexpr const char* mediaUsing = " using ";
constexpr const char* mediaKept = " kept), ";
constexpr const char* mediaRemoved = " removed in the last day (";
constexpr const char* mediaOldest = "), oldest: ";
constexpr const char* motionUsage = "Usage: 'motion [start|stop]'";
constexpr const char* motionStartedLine = "Motion watch started";
constexpr const char* motionAlreadyOn = "The motion watch is already on.";
constexpr const char* motionStoppedLine = "Motion watch stopped";
constexpr const char* motionAlreadyOff = "The motion watch is off.";
constexpr const char* renderUsage =
    "Usage: 'render <folder> <from> <to> <seconds>', folder . or a timelapse folder, from and to UTC stamps "
    "such as 20160102T030405 or - for the first and last picture";
constexpr const char* invalidSeconds = "Invalid length in seconds: '";
constexpr const char* renderQueued1 = "Render ";
constexpr const char* renderQueued2 = " queued: ";
constexpr const char* noRenders = "No render asked for.";
constexpr const char* renderFrames = " frames";
constexpr const char* renderSecondsLeft = " s left";
// A camera's heading in "status" when there are several: "--- garden ---".
constexpr const char* cameraHeading1 = "--- ";
constexpr const char* cameraHeading2 = " ---";
constexpr const char* motionOnShort = "motion watch on";
constexpr const char* motionOffShort = "motion watch off";
constexpr const char* noTimelapseShort = "no timelapse running";
constexpr const char* timelapseRunning = " timelapse running";
constexpr const char* timelapsesRunning = " timelapses running";
} // namespace Messages
