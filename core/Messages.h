/*
 * Gathers the user-visible texts as constants, many of them pieces that callers join with names,
 * sizes and counts. The spaces and punctuation at their ends belong to the joined line, so
 * changing one changes how that line reads. They are plain character pointers: two of them cannot
 * be joined with +, one side has to be a std::string first.
 */
#pragma once

// Every text of the owner of the running work that a user can see.
namespace Messages
{
constexpr const char* timelapseName = "Test";
constexpr const char* noCameras = "No camera to run";
// Without a colon or space at the end: Poco's exceptions put ": " between a message and its
// argument, giving "No camera named: door".
constexpr const char* noSuchCamera = "No camera named";
constexpr const char* notARenderFolder = "A film's folder is . or a timelapse folder's name";
// The field's name follows directly, as in "Not a number in digits for fps".
constexpr const char* badRenderValue = "Not a number in digits for ";
constexpr const char* secondsOrEvery = "Give seconds or every, not both";
constexpr const char* noSuchFolder = "No such timelapse folder";
constexpr const char* renderRunning = "A film of that name is being made already";
constexpr const char* dailyRenderQueued = "Render: the film of a finished day is queued: ";
constexpr const char* dailyRenderNotQueued = "Render: the film of a finished day could not be queued: ";
constexpr const char* timelapseLabel = "Timelapse ";
constexpr const char* missingValue =
    "A timelapse needs start, intervalSnap, intervalCreate and fps; missing ";
constexpr const char* invalidTimelapseValue = "Invalid timelapse value for ";
constexpr const char* notAWholeNumber = "is not a whole number in digits, such as 1000";
constexpr const char* notADecimalNumber = "is not a number in digits, such as 2 or 0.5";
constexpr const char* outOfRange = "is out of range: at most ";
constexpr const char* mustNotBeNegative = "must not be negative";
constexpr const char* mustBePositive = "must be greater than 0";
constexpr const char* invalidSchedule =
    "A timelapse schedule is four numbers, start, intervalSnap, intervalCreate and FPS, not ";
constexpr const char* badVideos = "videos must be \"all\" or \"latest\"";
constexpr const char* badName = "name must be a text of at most 200 characters";
constexpr const char* timelapseStarted = "Timelapse started: ";
constexpr const char* timelapseStopped = "Timelapse stopped: ";
constexpr const char* timelapseFolderRemoved = "Removed the empty timelapse folder ";
constexpr const char* noSuchTimelapse = "No timelapse number ";
constexpr const char* isRunning = " is running";
constexpr const char* tooManyTimelapses1 = "No more timelapses: ";
constexpr const char* tooManyTimelapses2 =
    " run already, as many as timelapse.max-running allows; stop one first";
constexpr const char* motionStarted = "Motion watch started, events into ";
constexpr const char* motionStopped = "Motion watch stopped, events: ";
constexpr const char* retentionRemovedEvent = "Retention removed motion event ";
constexpr const char* loopRemovedEvent = "Loop recording removed motion event ";
// Appended to toMakeRoom when the loop recording removes an event whose files were still waiting
// to be copied.
constexpr const char* copyStillQueued = ", although its copy off the board was still queued";
constexpr const char* retentionRemovedPicture = "Retention removed timelapse picture ";
constexpr const char* retentionRemovedFolder = "Retention removed timelapse folder ";
constexpr const char* retentionRemovedShot = "Retention removed shot ";
// Stands after a size, within the brackets of a removal line: "Retention removed shot a.jpg (...
// freed): older than 7 days (picture.keep-days)".
constexpr const char* freed = " freed";
constexpr const char* olderThan = "older than ";
constexpr const char* overLimit = "over ";
constexpr const char* heldBy = "held by ";
constexpr const char* toMakeRoom = "to make room for the motion watch";
constexpr const char* retentionSweep = "Retention sweep: ";
// For a count of exactly 1; retentionItems serves the others, 0 included.
constexpr const char* retentionItem = " item removed, ";
constexpr const char* retentionItems = " items removed, ";
constexpr const char* retentionTook = " in "; // its time: a sweep must stay cheap on a full card
constexpr const char* retentionMs = " ms";
// Ends the sweep's line when the budget of removals ran out with items still due.
constexpr const char* retentionBacklog =
    "; more over the limits than one sweep removes, continued at the next";
// Followed by the path, a colon and the system's error text.
constexpr const char* retentionNotRemoved = "Retention could not remove ";
} // namespace Messages
