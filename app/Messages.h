#pragma once

// Every text of the application that a user can see.
namespace Messages
{
constexpr const char* prompt = "lumivex>";
constexpr const char* unknownArgument = "Unknown argument";
constexpr const char* version = "Lumivex v0.1-dev";
constexpr const char* helpUsage = "[FLAGS]";
constexpr const char* helpHeader = "An application for webcams";

constexpr const char* timelapseUsage = "Usage: 'timelapse [start] [intervalSnap] [intervalCreate] [FPS]'";
constexpr const char* timelapseWrongUse =
    "Wrong use of arguments! Use following format: 'timelapse [start] [intervalSnap] [intervalCreate] [FPS]'";
constexpr const char* startingTimelapse = "Starting timelapse...";
constexpr const char* timelapseName = "Test";
constexpr const char* invalidTimelapseValue = "Invalid timelapse value for ";
constexpr const char* notANumber = "is not a number";
constexpr const char* outOfRange = "is out of range";
constexpr const char* mustNotBeNegative = "must not be negative";
constexpr const char* mustBePositive = "must be greater than 0";
constexpr const char* invalidSchedule =
    "A timelapse schedule is four numbers, start, intervalSnap, intervalCreate and FPS, not ";
constexpr const char* invalidSetting = "Invalid setting ";
constexpr const char* mustBeBetween = "must be between ";
constexpr const char* timelapseStarted = "Timelapse started: ";
constexpr const char* timelapseStopped = "Timelapse stopped: ";
constexpr const char* waitingForSignal = "Standard input is closed; running until SIGINT or SIGTERM";
constexpr const char* notABoolean = "must be true or false";
constexpr const char* notAnAddress = "is not an IP address";
constexpr const char* badUser = "must not be empty nor hold a colon";
constexpr const char* passwordNeeded1 = "The web interface listens on ";
constexpr const char* passwordNeeded2 =
    " only with a password: set http.password, or keep http.address on a loopback address such as 127.0.0.1";
} // namespace Messages
