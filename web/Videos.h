#pragma once

#include "web/Api.h"

// The timelapses' videos: listed, downloaded, played, their frames served,
// deleted and kept. A video is named by its file name or by its first stamp
// (see Media::isVideoStart), which follows one that grows.
namespace Web::Videos
{
// GET /api/videos: every video, newest first, or a page of them with
// "size" (see sendPage); "recording" for those that running timelapses
// still grow.
void list(Context& context, Call& call);
// GET /api/videos/<name>: one video, what a player of a growing one asks
// for to learn of its new frames.
void info(Context& context, Call& call);
// GET /videos/<name>: the file, as a download.
void file(Context& context, Call& call);
// GET /videos/<name>/frames/<n>.jpg
void frame(Context& context, Call& call);
// GET /play/<name>: its frames as Motion-JPEG at its rate.
void play(Context& context, Call& call);
// DELETE /videos/<name>: 409 while a running timelapse writes to it.
void remove(Context& context, Call& call);
// DELETE /api/videos?day=...: a day's, but for those kept or written to.
void removeDay(Context& context, Call& call);
// POST or DELETE /api/videos/<name>/keep
void keep(Context& context, Call& call);
} // namespace Web::Videos
