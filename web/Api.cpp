/*
 * Pairs request methods and address patterns with the functions that answer them. One function
 * binds a camera's Context to a fixed table of plain handlers; the other runs it again for each
 * camera and rewrites the patterns, so that the same handlers serve several cameras under
 * different addresses. The routes hold references and pointers to the contexts, not copies, so the
 * contexts must outlive the returned lists.
 */
#include "web/Api.h"

#include "core/Studio.h"
#include "web/Live.h"
#include "web/Motion.h"
#include "web/Page.h"
#include "web/Pictures.h"
#include "web/Renders.h"
#include "web/Status.h"
#include "web/Timelapses.h"
#include "web/Videos.h"

#include <Poco/String.h>

// The route tables: each handler lives in the file of its resource.
namespace Web
{
std::vector<Route> routes(Context& context)
{
    using Function = void (*)(Context&, Call&);
    // A POST and a DELETE on a "keep" address share one handler, which has only the Call to tell
    // the two apart.
    const struct
    {
        const char* method;
        const char* pattern;
        Function function;
        // Copied into the Route unchanged; set for the live stream and the two "/play/" rows.
        bool stream;
    } table[] = {
        {"GET", "/", Page::index, false},
        {"GET", "/page/*", Page::asset, false},
        {"GET", "/favicon.ico", Page::favicon, false},
        {"GET", "/stream.mjpg", Live::stream, true},
        {"GET", "/?action=stream", Live::stream, true},
        {"GET", "/snapshot.jpg", Live::snapshot, false},
        {"GET", "/?action=snapshot", Live::snapshot, false},
        {"GET", "/latest.jpg", Live::latest, false},
        {"GET", "/pictures/*", Pictures::file, false},
        {"GET", "/videos/*", Videos::file, false},
        {"DELETE", "/pictures/*", Pictures::remove, false},
        {"DELETE", "/videos/*", Videos::remove, false},
        {"DELETE", "/api/pictures", Pictures::removeDay, false},
        {"DELETE", "/api/videos", Videos::removeDay, false},
        {"DELETE", "/motion/*", Motion::removeEvent, false},
        {"DELETE", "/api/motion/events", Motion::removeDay, false},
        {"POST", "/api/pictures/*/keep", Pictures::keep, false},
        {"DELETE", "/api/pictures/*/keep", Pictures::keep, false},
        {"POST", "/api/videos/*/keep", Videos::keep, false},
        {"DELETE", "/api/videos/*/keep", Videos::keep, false},
        {"POST", "/api/motion/events/*/keep", Motion::keepEvent, false},
        {"DELETE", "/api/motion/events/*/keep", Motion::keepEvent, false},
        {"GET", "/videos/*/frames/*", Videos::frame, false},
        {"GET", "/play/*", Videos::play, true},
        {"GET", "/api/status", Status::get, false},
        {"GET", "/api/pictures", Pictures::list, false},
        {"GET", "/api/days", Status::days, false},
        {"POST", "/api/pictures", Pictures::take, false},
        {"GET", "/api/videos", Videos::list, false},
        {"GET", "/api/videos/*", Videos::info, false},
        {"POST", "/api/timelapses", Timelapses::start, false},
        {"DELETE", "/api/timelapses/*", Timelapses::stop, false},
        {"GET", "/api/motion", Motion::state, false},
        {"GET", "/api/motion/events", Motion::events, false},
        {"POST", "/api/motion", Motion::start, false},
        {"DELETE", "/api/motion", Motion::stop, false},
        {"GET", "/motion/*", Motion::eventFile, false},
        {"GET", "/motion/*/frames/*", Motion::eventFrame, false},
        {"GET", "/play/motion/*", Motion::playEvent, true},
        {"POST", "/api/renders", Renders::start, false},
        {"GET", "/api/renders", Renders::list, false},
        {"GET", "/api/renders/*", Renders::get, false},
        {"DELETE", "/api/renders/*", Renders::remove, false},
        {"GET", "/renders/*/*", Renders::film, false},
    };
    std::vector<Route> result;
    for (const auto& row : table)
    {
        // Taken out of the row because the table is gone once this function returns; the lambda
        // keeps the pointer by value and only the context by reference.
        const Function function = row.function;
        result.push_back({row.method, row.pattern,
                          [&context, function](Call& call) { function(context, call); }, row.stream});
    }
    return result;
}

std::vector<Route> boardRoutes(std::vector<Context*> cameras)
{
    // Needs at least one camera, since front() of an empty vector is undefined. The first camera's
    // routes appear twice in the result: here at the plain addresses, and again below under its
    // name.
    std::vector<Route> result = routes(*cameras.front());
    for (Context* context : cameras)
        for (Route& route : routes(*context))
        {
            // The page is the board's, and the old live view's addresses only
            // ever meant the one camera.
            if (route.pattern == "/" || route.pattern == "/favicon.ico" ||
                Poco::startsWith(route.pattern, std::string("/page/")) ||
                Poco::startsWith(route.pattern, std::string("/?")))
                continue;
            const std::string& name = context->studio.name();
            // substr(4) drops "/api" but keeps the slash after it: for a camera named garden,
            // "/api/pictures" becomes "/api/cameras/garden/pictures", while "/latest.jpg" becomes
            // "/cameras/garden/latest.jpg".
            route.pattern = Poco::startsWith(route.pattern, std::string("/api/"))
                                ? "/api/cameras/" + name + route.pattern.substr(4)
                                : "/cameras/" + name + route.pattern;
            // The list being walked is a temporary made for this camera alone, so its routes can
            // be moved out.
            result.push_back(std::move(route));
        }
    // Added once, outside the loop, because it answers for the whole board. The lambda owns a copy
    // of the vector, though not of the contexts it points to.
    result.push_back(
        {"GET", "/api/cameras", [cameras](Call& call) { Status::cameras(cameras, call); }, false});
    return result;
}
} // namespace Web
