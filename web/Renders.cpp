#include "web/Renders.h"

#include "core/Numbers.h"
#include "core/RenderJson.h"
#include "core/Studio.h"
#include "web/Messages.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Path.h>

#include <cmath>
#include <limits>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web::Renders
{
namespace
{
[[noreturn]] void badValue(const std::string& name)
{
    throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, std::string(Messages::badRenderValue) + name);
}

// A field as text: a JSON string as it is, a number as it is written.
std::string text(const Object& body, const std::string& name)
{
    if (!body.has(name) || body.isNull(name))
        return std::string();
    const Poco::Dynamic::Var value = body.get(name);
    if (!value.isString() && !value.isNumeric())
        badValue(name);
    return value.toString();
}

int whole(const Object& body, const std::string& name, int otherwise)
{
    const std::string value = text(body, name);
    if (value.empty())
        return otherwise;
    const Numbers::Whole number = Numbers::readWhole(value);
    if (number.kind != Numbers::Whole::Kind::Valid || number.value < 0 ||
        number.value > std::numeric_limits<int>::max())
        badValue(name);
    return static_cast<int>(number.value);
}

std::uint64_t idOf(const Call& call)
{
    const Numbers::Whole number = Numbers::readWhole(call.param(0));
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
    return RenderJson::record(record, context.studio.renderFolderOf(record));
}
} // namespace

void start(Context& context, Call& call)
{
    const Object::Ptr body = call.jsonBody();
    Studio::RenderAsk ask;
    const std::string folder = text(*body, "folder");
    if (!folder.empty())
        ask.folder = folder;
    ask.from = text(*body, "from");
    ask.to = text(*body, "to");
    ask.day = text(*body, "day");
    ask.fps = whole(*body, "fps", ask.fps);
    ask.width = whole(*body, "width", ask.width);
    const std::string seconds = text(*body, "seconds");
    const int every = whole(*body, "every", 0);
    if (!seconds.empty() && every > 0)
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::secondsOrEvery);
    if (!seconds.empty())
    {
        ask.selection.kind = Render::Selection::Kind::fitLength;
        if (!Numbers::readDecimal(seconds, ask.selection.seconds) || !std::isfinite(ask.selection.seconds))
            badValue("seconds");
    }
    else if (body->has("every"))
    {
        ask.selection.kind = Render::Selection::Kind::everyNth;
        ask.selection.n = every;
    }
    Render::Record record;
    try
    {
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
    call.response.set("Location", "/api/renders/" + std::to_string(record.id));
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
    call.response.set("Cache-Control", "no-cache");
    call.sendJson(HTTPResponse::HTTP_OK, json(context, recordOf(context, call)));
}

void remove(Context& context, Call& call)
{
    const std::uint64_t id = idOf(call);
    Object result;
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
