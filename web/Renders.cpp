/*
 * Turns requests about renders into calls on context.studio and its answers into JSON. A record is
 * found by the id in the address: idOf checks the number, recordOf fetches the record, and json
 * writes it with its address put under context.base. Errors from the studio are Poco exceptions,
 * which start maps to HTTP statuses by type.
 */
#include "web/Renders.h"

#include "core/Numbers.h"
#include "core/RenderJson.h"
#include "core/Studio.h"
#include "web/Messages.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Path.h>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web::Renders
{
namespace
{
std::uint64_t idOf(const Call& call)
{
    const Numbers::Whole number = Numbers::readWhole(call.param(0));
    // Values below 1 are refused before the cast, since a negative one would turn into a huge
    // unsigned id. Text that is no number gets the same 404 as an unknown id.
    if (number.kind != Numbers::Whole::Kind::Valid || number.value < 1)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noRender + call.param(0));
    return static_cast<std::uint64_t>(number.value);
}

Render::Record recordOf(Context& context, const Call& call)
{
    const auto record = context.studio.render(idOf(call));
    if (!record)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noRender + call.param(0));
    return *record;
}

Object::Ptr json(Context& context, const Render::Record& record)
{
    Object::Ptr object = RenderJson::record(record, context.studio.renderFolderOf(record));
    // Only a record that already has an address gets the prefix; the others stay without "url".
    if (object->has("url"))
        object->set("url", context.base + object->getValue<std::string>("url"));
    return object;
}
} // namespace

void start(Context& context, Call& call)
{
    Studio::RenderAsk ask;
    try
    {
        // Reading the request is kept apart from starting the render, so a bad value is answered
        // 400 before the studio is asked for anything.
        ask = RenderJson::ask(*call.jsonBody());
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, exc.message());
    }
    Render::Record record;
    try
    {
        // The handlers below go from particular to general: Poco::Exception is the base of the
        // other three and would take them all if it came first. What is left over becomes a 503.
        record = context.studio.startRender(ask);
    }
    catch (const Poco::NotFoundException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, exc.displayText());
    }
    catch (const Poco::ExistsException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_CONFLICT, exc.displayText());
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, exc.displayText());
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, exc.displayText());
    }
    // With base "/x" and id 7 this gives "/api/x/renders/7", the record's address, not the film's.
    call.response.set("Location", "/api" + context.base + "/renders/" + std::to_string(record.id));
    call.sendJson(HTTPResponse::HTTP_CREATED, json(context, record));
}

void list(Context& context, Call& call)
{
    Poco::JSON::Array::Ptr all = new Poco::JSON::Array;
    for (const Render::Record& record : context.studio.renders())
        all->add(json(context, record));
    Object result;
    result.set("renders", all);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void get(Context& context, Call& call)
{
    // A record's state changes as its film is made, so a stored answer must be checked again
    // before use.
    call.response.set("Cache-Control", "no-cache");
    call.sendJson(HTTPResponse::HTTP_OK, json(context, recordOf(context, call)));
}

void remove(Context& context, Call& call)
{
    const std::uint64_t id = idOf(call);
    Object result;
    // One call both decides between cancelling and forgetting and does it; the key in the reply,
    // "cancelled" or "removed", tells which it was.
    switch (context.studio.cancelOrRemoveRender(id))
    {
    case Studio::RenderRemoval::cancelled:
        result.set("cancelled", id);
        break;
    case Studio::RenderRemoval::removed:
        result.set("removed", id);
        break;
    case Studio::RenderRemoval::none:
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noRender + call.param(0));
    }
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void film(Context& context, Call& call)
{
    const Render::Record record = recordOf(context, call);
    // The path is the record's own; the name asked only has to be its name.
    if (record.state != Render::State::done ||
        call.param(1) != Poco::Path(record.request.output).getFileName())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    call.response.set("Cache-Control", "no-cache");
    call.sendFile(record.request.output, "video/mp4");
}
} // namespace Web::Renders
