#pragma once

#include "core/Studio.h"
#include "web/Api.h"

#include <Poco/JSON/Object.h>

#include <string>

// The timelapses: started where the shell's go, stopped, and their
// progress as the status gives it.
namespace Web::Timelapses
{
// A running timelapse as the API gives it, its last video's address under
// base.
Poco::JSON::Object::Ptr json(const Studio::TimelapseInfo& info, const std::string& base);

// POST /api/timelapses: a JSON object of the shell's values; 201 with its
// number and folder, 429 when as many run as may.
void start(Context& context, Call& call);
// DELETE /api/timelapses/<number>
void stop(Context& context, Call& call);
} // namespace Web::Timelapses
