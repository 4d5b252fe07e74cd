#pragma once

#include "web/Api.h"

// The pictures: taken, listed, served, deleted and kept.
namespace Web::Pictures
{
// GET /api/pictures: a page of them, newest first (see sendPage), with
// "newest", the newest whole picture.
void list(Context& context, Call& call);
// POST /api/pictures: takes one where the shell's go; 201 with its name
// and address.
void take(Context& context, Call& call);
// GET /pictures/<name>, with "width" its thumbnail.
void file(Context& context, Call& call);
// DELETE /pictures/<name>: every copy of it.
void remove(Context& context, Call& call);
// DELETE /api/pictures?day=...: a day's, but for those kept.
void removeDay(Context& context, Call& call);
// POST or DELETE /api/pictures/<name>/keep
void keep(Context& context, Call& call);
} // namespace Web::Pictures
