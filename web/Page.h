#pragma once

#include "web/Api.h"

// The page and its assets, built into the program.
namespace Web::Page
{
// GET /: the page.
void index(Context& context, Call& call);
// GET /page/<name>: its script, style, icon and manifest.
void asset(Context& context, Call& call);
// GET /favicon.ico: browsers ask for it whatever the page says.
void favicon(Context& context, Call& call);
} // namespace Web::Page
