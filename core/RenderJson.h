#pragma once

#include "core/Studio.h"
#include "render/RenderQueue.h"

#include <Poco/JSON/Object.h>

#include <string>

// A render's record in the one form that the API and MQTT both give.
namespace RenderJson
{
// "/renders/<id>/<film's name>": where the web interface serves a finished film.
std::string filmUrl(const Render::Record& record);
// id, state, folder (as a front end names it), from, to, framesDone,
// framesTotal, secondsLeft (null unless known), fps, width, encoder, reason,
// name (the film's), and url once it is done.
Poco::JSON::Object::Ptr record(const Render::Record& record, const std::string& folder);
// A film asked for as the API and MQTT take it: folder ("." unless given),
// from and to (UTC stamps, "-" or absent for the first and last picture)
// or day ("YYYYMMDD"), one of seconds (the film's length) or every (each
// n-th picture) or neither (every picture), fps and width; numbers as JSON
// numbers or strings of digits. Throws Poco::InvalidArgumentException
// naming the field that is not one.
Studio::RenderAsk ask(const Poco::JSON::Object& body);
} // namespace RenderJson
