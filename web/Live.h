#pragma once

#include "web/Api.h"

// The live view: the camera's stream, a frame of it now, and the newest
// picture taken.
namespace Web::Live
{
// GET /stream.mjpg (and /?action=stream): Motion-JPEG, with "width" the
// scaled stream and with "fps" fewer pictures a second.
void stream(Context& context, Call& call);
// GET /snapshot.jpg (and /?action=snapshot): the feed's frame now; 503
// without one.
void snapshot(Context& context, Call& call);
// GET /latest.jpg: the newest whole picture taken; 404 before the first.
void latest(Context& context, Call& call);
} // namespace Web::Live
