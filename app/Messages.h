#pragma once

// Every text of the application frame that a user can see.
namespace Messages
{
constexpr const char* version = "Lumivex v0.1-dev";
constexpr const char* helpUsage = "[FLAGS]";
constexpr const char* helpHeader = "An application for webcams";
constexpr const char* invalidSetting = "Invalid setting ";
constexpr const char* notAllOrLatest = "must be all or latest";
constexpr const char* notAMinFree = "is neither a share of the filesystem such as 5% nor a size such as 500MB";
constexpr const char* mustBeBetween = "must be between ";
constexpr const char* mustBeAbove = "must be above ";
constexpr const char* andAtMost = " and at most ";
constexpr const char* mustBeAboveMinArea = "must be above motion.min-area";
constexpr const char* notTrueOrFalse = "is not true or false";
constexpr const char* programNotFound = "names no program that can be run";
constexpr const char* unknownSetting = "Unknown setting ";
constexpr const char* waitingForSignal = "Standard input is closed; running until SIGINT or SIGTERM";
} // namespace Messages
