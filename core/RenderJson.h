#pragma once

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
} // namespace RenderJson
