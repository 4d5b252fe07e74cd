#pragma once

// Every text of the MQTT client that a user can see.
namespace Mqtt::Messages
{
constexpr const char* connected = "MQTT: connected to ";
constexpr const char* connectFailed = "MQTT: cannot reach the broker at ";
constexpr const char* refused = "MQTT: the broker at ";
constexpr const char* refusedBecause = " refused the connection: ";
constexpr const char* lost = "MQTT: connection to the broker lost: ";
constexpr const char* retrying = "; retrying in the background";
constexpr const char* commandsOff = "Commands are off (mqtt.commands = false)";
constexpr const char* unknownCommand = "Unknown command: ";
constexpr const char* notOnOff = "Expected ON or OFF, got: ";
constexpr const char* notATimelapseNumber = "Expected the number of a running timelapse, got: ";
constexpr const char* noTimelapse = "No timelapse with number ";
constexpr const char* badJson = "Bad JSON: ";
constexpr const char* notAnObject = "Expected a JSON object";
constexpr const char* commandFailed = "MQTT command failed: ";
} // namespace Mqtt::Messages
