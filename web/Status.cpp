/*
 * Answers three requests for status by gathering what the studio, the media store, the events and
 * the live view hub report and sending it as one JSON object. Nothing is kept between calls: each
 * handler builds its reply from scratch, asking one source after another, so the parts of a reply
 * can come from slightly different moments. The single status and the camera list share
 * cameraJson, so a camera's feed state has the same fields in both.
 */
#include "web/Status.h"

#include "core/StorageJson.h"
#include "core/Studio.h"
#include "web/Handlers.h"
#include "web/Motion.h"
#include "web/Timelapses.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>

#include <map>

using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web::Status
{
namespace
{
Object::Ptr cameraJson(const Camera::FeedState& state)
{
    Object::Ptr camera = new Object;
    camera->set("state", Camera::FeedState::name(state.kind));
    camera->set("source", state.source);
    camera->set("fps", state.fps);
    camera->set("reason", state.reason);
    camera->set("since", isoTime(state.since));
    camera->set("frames", static_cast<Poco::UInt64>(state.frames));
    camera->set("oversizedFrames", static_cast<Poco::UInt64>(state.oversized));
    return camera;
}

// A query that throws a Poco exception gives 0 so that the rest of the status still goes out; 0
// therefore means either no space or not known.
std::uint64_t freeSpace(const std::string& dir)
{
    try
    {
        return Timer::DiskSpace::system()->query(dir).available;
    }
    catch (const Poco::Exception&)
    {
        return 0;
    }
}

// The viewer's day ("2016-01-02") of a stamp, at offset minutes from UTC;
// "" for a stamp that is none.
std::string localDay(const std::string& stamp, int offset)
{
    int tzd = 0;
    Poco::DateTime time;
    if (stamp.size() < 15 || !Poco::DateTimeParser::tryParse(stampFormat, stamp.substr(0, 15), time, tzd))
        return {};
    // The shift comes before the date is cut out, as it can cross midnight: with offset 120, a
    // stamp of 23:30 on 2016-01-02 counts for 2016-01-03.
    return Poco::DateTimeFormatter::format(time + Poco::Timespan(0, 0, offset, 0, 0), "%Y-%m-%d");
}
} // namespace

void get(Context& context, Call& call)
{
    Array::Ptr timelapses = new Array;
    for (const Studio::TimelapseInfo& info : context.studio.timelapses())
        timelapses->add(Timelapses::json(info, context.base));
    Object status;
    status.set("version", context.version);
    status.set("cameraName", context.studio.name());
    status.set("camera", cameraJson(context.studio.cameraState()));
    status.set("timelapses", timelapses);
    status.set("motion", Motion::json(context.studio.motion(), context.base));
    status.set("freeSpace", static_cast<Poco::UInt64>(freeSpace(context.timelapsePath)));
    status.set("streamClients", context.hub.clients());
    status.set("retention", StorageJson::retention(context.studio.retentionStatus()));
    status.set("uploads", StorageJson::uploads(context.studio.uploads()));
    call.sendJson(HTTPResponse::HTTP_OK, status);
}

void days(Context& context, Call& call)
{
    const int offset = queryOffset(call);
    struct Counts
    {
        int pictures = 0, videos = 0, events = 0;
    };
    // Days written as year, month, day sort as text in the order of time, so walking the map
    // backwards below gives the newest first.
    std::map<std::string, Counts> byDay;
    // The member pointer picks the counter, so one lambda serves all three loops. byDay[day]
    // starts a new day at zeros, and a stamp that gives no day is left out of the counts.
    const auto count = [&](const std::string& stamp, int Counts::*kind)
    {
        const std::string day = localDay(stamp, offset);
        if (!day.empty())
            ++(byDay[day].*kind);
    };
    for (const Media::File& picture : context.media.pictures())
        count(stampOf(picture), &Counts::pictures);
    for (const Media::Video& video : context.media.videos())
        count(stampOf(video), &Counts::videos);
    for (const EventFiles& event : eventFiles(context.events))
        count(event.stamp, &Counts::events);
    Array::Ptr list = new Array;
    for (auto at = byDay.rbegin(); at != byDay.rend(); ++at)
    {
        Object::Ptr day = new Object;
        day->set("day", at->first);
        day->set("pictures", at->second.pictures);
        day->set("videos", at->second.videos);
        day->set("events", at->second.events);
        list->add(day);
    }
    Object result;
    result.set("offset", offset);
    result.set("days", list);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void cameras(const std::vector<Context*>& cameras, Call& call)
{
    Array::Ptr list = new Array;
    for (Context* context : cameras)
    {
        const std::string& name = context->studio.name();
        // Taken once, so that "motion" and "inEvent" describe the same moment.
        const Studio::MotionInfo motion = context->studio.motion();
        Object::Ptr camera = new Object;
        camera->set("name", name);
        // A camera named "yard" gets the base "/cameras/yard", and its stream and snapshot lie
        // below that.
        camera->set("base", "/cameras/" + name);
        camera->set("api", "/api/cameras/" + name);
        camera->set("stream", "/cameras/" + name + "/stream.mjpg");
        camera->set("snapshot", "/cameras/" + name + "/snapshot.jpg");
        camera->set("camera", cameraJson(context->studio.cameraState()));
        camera->set("motion", motion.on);
        camera->set("inEvent", motion.inEvent);
        // Only the number goes out here; get sends the timelapses themselves.
        camera->set("timelapses", static_cast<int>(context->studio.timelapses().size()));
        camera->set("streamClients", context->hub.clients());
        list->add(camera);
    }
    Object result;
    result.set("cameras", list);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}
} // namespace Web::Status
