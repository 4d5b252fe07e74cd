/*
 * Answers requests about the motion watch from two sources: context.studio for its state,
 * context.events for the files its events left. Both switches and the plain state request reply
 * with the same object, built by json from a MotionInfo. Deleting one event and deleting a day
 * both go through removeEventFiles, which asks eventBusy first, so a MotionInfo is fetched before
 * a file is touched. Events are placed in time by their stamps, text like 20160102T030405 that
 * sorts in time order. Refusals are thrown as HttpError with the status and message to send.
 */
#include "web/Motion.h"

#include "web/Handlers.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web::Motion
{
namespace
{
// A path's file name, with its URL under /motion/ ("" for no file).
void setEventFile(Object& object, const std::string& key, const std::string& path, const std::string& base)
{
    // The empty path is tested first, so that "no file" gives two empty strings rather than an
    // address ending in "/motion/". With key "clip" the object gets both "clip" and "clipUrl".
    const std::string name = path.empty() ? std::string() : Poco::Path(path).getFileName();
    object.set(key, name);
    object.set(key + "Url", name.empty() ? std::string() : base + "/motion/" + name);
}

// "20160102T030405" as "2016-01-02T03:04:05Z".
std::string stampAsIso(const std::string& stamp)
{
    // Cut by position, with the "T" at index 8 passed over. The stamp has to be in the
    // 15-character form: substr throws std::out_of_range once a start lies past the end.
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
}

void sendMotion(Call& call, bool changed, Context& context)
{
    // The state is read here, after the switch has been made, so the reply shows the watch as it
    // is now and "changed" tells whether this request did it.
    Object::Ptr result = json(context.studio.motion(), context.base);
    result->set("changed", changed);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

// Whether an event that starts at stamp may still be running: while the
// watch is in an event, every event after the last ended one.
bool eventBusy(const Studio::MotionInfo& motion, const std::string& stamp)
{
    if (!motion.inEvent)
        return false;
    // No event has ended yet to compare with, so during the first one every stamp counts as
    // possibly running.
    if (!motion.last)
        return true;
    // Written in the stamps' own form, so comparing text compares times. With a last end of
    // 20160102T030405, an event stamped 20160102T030500 is busy, while one stamped 20160102T030405
    // or earlier is not.
    const std::string lastEnd = Poco::DateTimeFormatter::format(motion.last->last, "%Y%m%dT%H%M%S");
    return stamp > lastEnd;
}

// Removes an event's clip and picture, or refuses when it may be running.
bool removeEventFiles(Context& context, const EventFiles& event, const Studio::MotionInfo& motion, Call& call,
                      std::vector<std::string>& deleted)
{
    // Asked before anything is removed, so a refused event keeps both its files and adds nothing
    // to deleted.
    if (eventBusy(motion, event.stamp))
        return false;
    // The clip is turned into an optional Media::File so that it can stand in one list with the
    // picture; whichever is absent is skipped.
    for (const std::optional<Media::File>& file :
         {event.clip ? std::optional<Media::File>(*event.clip) : std::nullopt, event.picture})
        if (file)
        {
            // A name may be there in several copies. All that findAll gives are removed, but the
            // name is reported once.
            for (const Media::File& copy : context.events.findAll(file->name))
                removeFile(context, copy, call);
            deleted.push_back(file->name);
        }
    return true;
}
} // namespace

Object::Ptr json(const Studio::MotionInfo& info, const std::string& base)
{
    Object::Ptr motion = new Object;
    motion->set("on", info.on);
    motion->set("inEvent", info.inEvent);
    motion->set("waitingForCamera", info.waitingForCamera);
    motion->set("events", info.events);
    motion->set("path", info.path);
    setSpace(*motion, info.space);
    if (!info.last)
    {
        // An empty Var is written as null, so "last" is present even before any event has ended.
        motion->set("last", Poco::Dynamic::Var());
        return motion;
    }
    const Timer::MotionWatch::Event& event = *info.last;
    Object::Ptr last = new Object;
    last->set("first", isoTime(event.first));
    last->set("last", isoTime(event.last));
    // Poco timestamps differ in microseconds: 2500000 becomes 2.5 seconds.
    last->set("seconds", static_cast<double>(event.last - event.first) / 1e6);
    last->set("largest", event.largest);
    setEventFile(*last, "picture", event.picture, base);
    setEventFile(*last, "clip", event.clip, base);
    last->set("clipFrames", event.clipFrames);
    last->set("error", event.error);
    motion->set("last", last);
    return motion;
}

void state(Context& context, Call& call)
{
    call.sendJson(HTTPResponse::HTTP_OK, json(context.studio.motion(), context.base));
}

void start(Context& context, Call& call)
{
    bool started = false;
    try
    {
        // Only the start itself is inside the try, so a failure while sending the reply is not
        // reported as a watch that did not start.
        started = context.studio.startMotion();
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, Messages::motionNotStarted + exc.message());
    }
    sendMotion(call, started, context);
}

void stop(Context& context, Call& call)
{
    // stopMotion runs as the argument is evaluated, before sendMotion reads the state it reports.
    sendMotion(call, context.studio.stopMotion(), context);
}

void events(Context& context, Call& call)
{
    // sendPage gets the whole list with two functions: one gives an event's stamp, the other its
    // JSON. A missing clip or picture becomes null, so each event has the same keys.
    sendPage(
        call, eventFiles(context.events), "events", [](const EventFiles& event) { return event.stamp; },
        [&context](const EventFiles& event)
        {
            Object::Ptr object = new Object;
            object->set("started", stampAsIso(event.stamp));
            object->set("clip", event.clip
                                    ? Poco::Dynamic::Var(videoJson(*event.clip, context.base + "/motion/",
                                                                   context.base + "/play/motion/"))
                                    : Poco::Dynamic::Var());
            object->set("picture", event.picture ? Poco::Dynamic::Var(
                                                       fileJson(*event.picture, context.base + "/motion/"))
                                                 : Poco::Dynamic::Var());
            return object;
        });
}

void eventFrame(Context& context, Call& call)
{
    sendFrame(call, context.events);
}

void playEvent(Context& context, Call& call)
{
    playVideo(context, call, context.events);
}

void eventFile(Context& context, Call& call)
{
    // Pictures are tried first; a name that is not one is left to sendVideo, which takes it from
    // the call.
    if (const auto picture = context.events.findPicture(call.param(0)))
    {
        sendPicture(context, call, *picture);
        return;
    }
    sendVideo(call, context.events);
}

void removeEvent(Context& context, Call& call)
{
    const std::string name = call.param(0);
    // One snapshot, taken before the files are listed: an event that ends just after it still
    // counts as running and is refused, not half removed.
    const Studio::MotionInfo motion = context.studio.motion();
    for (const EventFiles& event : eventFiles(context.events))
    {
        // Either name finds the event, and both its files then go. The first match settles the
        // request.
        if ((!event.clip || event.clip->name != name) && (!event.picture || event.picture->name != name))
            continue;
        std::vector<std::string> deleted;
        if (!removeEventFiles(context, event, motion, call, deleted))
            throw HttpError(HTTPResponse::HTTP_CONFLICT, Messages::eventInUse + name);
        sendDeleted(call, deleted);
        return;
    }
    throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
}

void removeDay(Context& context, Call& call)
{
    const DaySpan day = queryDay(call);
    // A missing or unusable day must stop here, before the loop that deletes.
    if (day.empty())
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    const Studio::MotionInfo motion = context.studio.motion();
    std::vector<std::string> deleted, kept;
    for (const EventFiles& event : eventFiles(context.events))
    {
        if (!day.holds(event.stamp))
            continue;
        // Clip and picture are judged together: a keep mark on one saves both.
        std::vector<Media::File> files;
        if (event.clip)
            files.push_back(*event.clip);
        if (event.picture)
            files.push_back(*event.picture);
        // The order matters: anyKept comes first, so removeEventFiles, which deletes at once, is
        // not called for a kept event. An event is reported by its clip's name, or its picture's
        // when it has no clip, so it must have one of them.
        if (anyKept(files) || !removeEventFiles(context, event, motion, call, deleted))
            kept.push_back(event.clip ? event.clip->name : event.picture->name);
    }
    // The event being recorded has no files under their names yet: it is
    // kept, named by the time of its first motion.
    if (motion.eventFirst)
    {
        const std::string first = Poco::DateTimeFormatter::format(*motion.eventFirst, stampFormat);
        // The loop may already have listed this event under a file name that contains its stamp;
        // the search inside the names keeps it from being reported twice. An event begun on
        // another day is left out.
        if (day.holds(first) && std::find_if(kept.begin(), kept.end(),
                                             [&](const std::string& name)
                                             { return name.find(first) != std::string::npos; }) == kept.end())
            kept.push_back(first);
    }
    sendDeleted(call, deleted, kept);
}

void keepEvent(Context& context, Call& call)
{
    const std::string name = call.param(0);
    std::vector<Media::File> files;
    // Both files of the first event that matches are gathered, so that the pair is marked alike.
    // When nothing matches, markKept is given an empty list.
    for (const EventFiles& event : eventFiles(context.events))
        if ((event.clip && event.clip->name == name) || (event.picture && event.picture->name == name))
        {
            if (event.clip)
                files.push_back(*event.clip);
            if (event.picture)
                files.push_back(*event.picture);
            break;
        }
    markKept(context, call, files);
}
} // namespace Web::Motion
