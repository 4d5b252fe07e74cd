#pragma once

#include "web/Media.h"
#include "web/Routes.h"
#include "web/StreamHub.h"
#include "web/Thumbnails.h"

#include <Poco/Logger.h>

#include <string>
#include <vector>

class Studio;

namespace Web
{
// What the routes work on: the owner of the running work, the live view
// and the program's files.
struct Context
{
    Studio& studio;
    StreamHub& hub;
    const Media& media;
    const Media& events; // the motion watch's pictures and clips
    const Thumbnails& thumbnails;
    Poco::Logger& logger; // of every deletion
    std::string version;
    std::string picturePrefix; // where pictures taken from the page go, as the shell's
    std::string timelapsePath; // where timelapses started from the page go, as the shell's
    // What the camera's addresses start with: "" for the first camera's,
    // else "/cameras/<name>"; the API's JSON gives its files' addresses so.
    std::string base;
};

// The route table of one camera, at the addresses of the first.
std::vector<Route> routes(Context& context);

// The board's routes: the page and the first camera's at their addresses,
// every camera's under /cameras/<name>/ and /api/cameras/<name>/, and
// GET /api/cameras, the list of them.
std::vector<Route> boardRoutes(std::vector<Context*> cameras);

// The multipart boundary of the streams.
constexpr const char* boundary = "lumivexframe";
} // namespace Web
