#pragma once

#include "core/Studio.h"
#include "web/Api.h"

#include <Poco/JSON/Object.h>

#include <string>

// The motion watch: its state, switched on and off, and its events (a clip
// and a picture each), listed, served, played, deleted and kept. An event
// is named by its clip's or its picture's name.
namespace Web::Motion
{
// The watch's state as the API gives it, its files' addresses under base.
Poco::JSON::Object::Ptr json(const Studio::MotionInfo& info, const std::string& base);

// GET /api/motion
void state(Context& context, Call& call);
// POST /api/motion, DELETE /api/motion: "changed" says whether it did;
// starting a watch that is on, or stopping one that is off, is no error.
void start(Context& context, Call& call);
void stop(Context& context, Call& call);
// GET /api/motion/events: a page of them, newest first (see sendPage).
void events(Context& context, Call& call);
// GET /motion/<clip>/frames/<n>.jpg
void eventFrame(Context& context, Call& call);
// GET /play/motion/<clip>
void playEvent(Context& context, Call& call);
// GET /motion/<name>: an event's picture (with "width" its thumbnail) or
// clip.
void eventFile(Context& context, Call& call);
// DELETE /motion/<name>: both of its files; 409 while it may be running.
void removeEvent(Context& context, Call& call);
// DELETE /api/motion/events?day=...: a day's, but for those kept or running.
void removeDay(Context& context, Call& call);
// POST or DELETE /api/motion/events/<name>/keep: both of its files.
void keepEvent(Context& context, Call& call);
} // namespace Web::Motion
