#pragma once

// Every text of the application that a user can see.
namespace Messages
{
constexpr const char* prompt = "lumivex>";
constexpr const char* unknownArgument = "Unknown argument";
constexpr const char* version = "Lumivex v0.1-dev";
constexpr const char* helpUsage = "[FLAGS]";
constexpr const char* helpHeader = "An application for webcams";
} // namespace Messages
