#pragma once

#include "web/Api.h"

#include <vector>

// What a camera is doing and holds: its status, its days of footage, and
// the board's list of cameras.
namespace Web::Status
{
// GET /api/status: the camera, its timelapses and motion watch, free
// space, live viewers, retention and copies off the board.
void get(Context& context, Call& call);
// GET /api/days: the viewer's days ("offset" minutes east of UTC) that
// hold footage, newest first, each with its counts of pictures, videos
// and motion events; days without any left out.
void days(Context& context, Call& call);
// GET /api/cameras: every camera of the board, in order, with its
// addresses and what it is doing.
void cameras(const std::vector<Context*>& cameras, Call& call);
} // namespace Web::Status
