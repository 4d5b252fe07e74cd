/*
 * Turns the studio's timelapses into JSON for the API and carries out the requests that start and
 * stop them. Both request handlers take the same path: read and check the input, call
 * context.studio, turn its exceptions into an HttpError with a fitting status, then send a small
 * JSON answer. No state is kept here, since the running timelapses belong to the studio.
 */
#include "web/Timelapses.h"

#include "core/Numbers.h"
#include "core/TimelapseSchedule.h"
#include "web/Handlers.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Path.h>

#include <cctype>
#include <limits>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web::Timelapses
{
namespace
{
// The server's local "20160102T040405" as "2016-01-02T03:04:05Z", so that
// a page shows it in its own zone; "" for text of another form.
std::string localStampAsIso(const std::string& stamp)
{
    if (stamp.size() != 15 || stamp[8] != 'T' ||
        !std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c) || c == 'T'; }))
        return std::string();
    const auto part = [&](std::size_t from, std::size_t count)
    { return std::stoi(stamp.substr(from, count)); };
    // The right form does not make a date: "20161302T040405" has month 13 and gives "" here,
    // before a LocalDateTime is built from it.
    if (!Poco::DateTime::isValid(part(0, 4), part(4, 2), part(6, 2), part(9, 2), part(11, 2), part(13, 2)))
        return std::string();
    // The fields are taken in the server's zone, and utc() removes its offset: on a server two
    // hours ahead of UTC, 04:04:05 becomes 02:04:05Z.
    const Poco::LocalDateTime local(part(0, 4), part(4, 2), part(6, 2), part(9, 2), part(11, 2), part(13, 2));
    return Poco::DateTimeFormatter::format(local.utc(), Poco::DateTimeFormat::ISO8601_FORMAT);
}
} // namespace

Object::Ptr json(const Studio::TimelapseInfo& info, const std::string& base)
{
    Object::Ptr schedule = new Object;
    schedule->set("start", info.schedule.start);
    schedule->set("intervalSnap", info.schedule.intervalSnap);
    schedule->set("intervalCreate", info.schedule.intervalCreate);
    schedule->set("fps", info.schedule.fps);
    Object::Ptr timelapse = new Object;
    timelapse->set("number", info.number);
    timelapse->set("name", info.name);
    timelapse->set("startedAt", info.startedAt);
    timelapse->set("started", localStampAsIso(info.startedAt));
    timelapse->set("schedule", schedule);
    timelapse->set("description", info.schedule.describe());
    timelapse->set("picPath", info.picPath);
    timelapse->set("videoPath", info.videoPath);
    timelapse->set("taken", info.progress.taken);
    timelapse->set("failed", info.progress.failed);
    const std::string lastVideo = Poco::Path(info.progress.lastVideo).getFileName();
    timelapse->set("lastVideo", lastVideo);
    // The first 15 characters of a video's name are its first stamp, such as "20160102T040405".
    // The address is built on it rather than on the full name, so that it still leads to the video
    // as it grows. A name that isVideoName refuses gets an empty address.
    timelapse->set("lastVideoUrl", Media::isVideoName(lastVideo) ? base + "/videos/" + lastVideo.substr(0, 15)
                                                                 : std::string());
    timelapse->set("lastError", info.progress.lastError);
    timelapse->set("missed", info.progress.missed);
    timelapse->set("skipped", info.progress.skipped);
    timelapse->set("videos", info.progress.videos);
    timelapse->set("cameraLost", info.progress.cameraLost);
    timelapse->set("waitingForPictures", info.progress.waitingForPictures);
    setSpace(*timelapse, info.space);
    return timelapse;
}

void start(Context& context, Call& call)
{
    TimelapseRequest request;
    try
    {
        // Only an invalid argument becomes a 400 here; other exceptions pass on to the caller.
        request = TimelapseRequest::parse(*call.jsonBody());
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, exc.message());
    }
    Studio::NewTimelapse started;
    try
    {
        // The limit's own handler comes before the general one, so that too many timelapses answer
        // 429 and not 500.
        started = context.studio.startTimelapseUnder(context.timelapsePath, request);
    }
    catch (const TooManyTimelapsesException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_TOO_MANY_REQUESTS, exc.message());
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, exc.displayText());
    }
    Object result;
    result.set("number", started.number);
    result.set("folder", started.folder);
    // With a base of "/cam" and number 3 this gives "/api/cam/timelapses/3".
    call.response.set("Location", "/api" + context.base + "/timelapses/" + std::to_string(started.number));
    call.sendJson(HTTPResponse::HTTP_CREATED, result);
}

void stop(Context& context, Call& call)
{
    // The range is checked before the cast to int, so that 2147483648 is refused rather than
    // changed into another timelapse's number. Text that is no valid number gets the same 404 as a
    // number the studio does not know.
    const Numbers::Whole whole = Numbers::readWhole(call.param(0));
    if (whole.kind != Numbers::Whole::Kind::Valid || whole.value < 1 ||
        whole.value > std::numeric_limits<int>::max())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noTimelapse + call.param(0));
    const int number = static_cast<int>(whole.value);
    try
    {
        context.studio.stopTimelapse(number);
    }
    catch (const Poco::NotFoundException&)
    {
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noTimelapse + call.param(0));
    }
    Object result;
    result.set("stopped", number);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}
} // namespace Web::Timelapses
