/*
 * Supplies the wording for log lines and error answers, mostly as fragments that calling code
 * joins around a host, a reason, a count or a topic. Leading and trailing spaces, colons and
 * brackets therefore belong to the sentence and must survive an edit. A joined text starts from a
 * std::string, since two of these pointers cannot be added to each other.
 */
#pragma once

// Every text of the MQTT client that a user can see.
namespace Mqtt::Messages
{
constexpr const char* connected = "MQTT: connected to ";
constexpr const char* connectFailed = "MQTT: cannot reach the broker at ";
// Goes with refusedBecause: the host and port stand between the two, the broker's reason after
// them.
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
constexpr const char* certificateRefused = "TLS: the broker's certificate is refused: ";
constexpr const char* tlsFailed = "TLS: ";
// Leaves its bracket open: Connection::onLog appends the host name and the closing ")".
constexpr const char* hostNameMismatch = "hostname mismatch (it is not made out to ";
constexpr const char* takenOver = "MQTT: the broker at ";
constexpr const char* takenOverLikely =
    " closed our session and took us back at once: most likely another client connected with our client id "
    "(mqtt.client-id)";
// Carries its own "; retrying", because this path marks the outage as logged before failed() runs,
// so failed() adds no line.
constexpr const char* takenOverBecause =
    " ended our session: another client connected with our client id (mqtt.client-id); retrying";
constexpr const char* legacyTakenBack =
    "MQTT: took back the Home Assistant configurations retained under the device id of earlier versions";
constexpr const char* retainedIgnored = "MQTT: ignored a retained command on ";
constexpr const char* retainedIgnoredWhy =
    " (commands are never retained; clear it with an empty retained message)";
constexpr const char* tooLarge = "MQTT: ignored a command of ";
constexpr const char* tooLargeBytes = " bytes on ";
// The 4096 repeats Connection::maxPayload by hand; change both together.
constexpr const char* tooLargeStart = " (at most 4096); it starts: ";
constexpr const char* queueFull = "MQTT: commands come faster than they run; ignored ";
constexpr const char* queueFullCount = " of them";
constexpr const char* cameraNamedSet =
    "a camera cannot be named set under MQTT: its topics (<topic>/set/...) are the first camera's commands";
} // namespace Mqtt::Messages
