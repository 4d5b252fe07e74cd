#pragma once

#include "web/Api.h"

// The renders' handlers: films of timelapse pictures asked for, followed,
// cancelled and served.
namespace Web::Renders
{
// POST /api/renders: a JSON object with folder ("." unless given), from
// and to (UTC stamps, "-" or absent for the first and last picture) or day
// ("YYYYMMDD"), one of seconds (the film's length), every (each n-th
// picture) or none (every picture), fps and width. 201 with the record;
// 400 for a bad value or a span without pictures, 404 for an unknown
// folder, 409 while a film of the same name is being made.
void start(Context& context, Call& call);
// GET /api/renders: every record, by id.
void list(Context& context, Call& call);
// GET /api/renders/<id>
void get(Context& context, Call& call);
// DELETE /api/renders/<id>: cancels one queued or running, else forgets
// its record (the film stays).
void remove(Context& context, Call& call);
// GET /renders/<id>/<name>: the finished film, with Range requests.
void film(Context& context, Call& call);
} // namespace Web::Renders
