/*
 * Turns a JSON request for a film into a Studio::RenderAsk, and a render's record into JSON.
 * Fields of a request pass through text(), which treats numbers and strings alike, and numeric
 * ones then through Numbers, so 25 and "25" mean the same. A field that is absent, null or empty
 * counts as not given, and a malformed number throws with the field's name.
 */
#include "core/RenderJson.h"

#include "core/Messages.h"
#include "core/Numbers.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <cmath>
#include <limits>

namespace RenderJson
{
namespace
{
[[noreturn]] void badValue(const std::string& name)
{
    throw Poco::InvalidArgumentException(Messages::badRenderValue + name);
}

// A field as text: a JSON string as it is, a number as it is written.
std::string text(const Poco::JSON::Object& body, const std::string& name)
{
    if (!body.has(name) || body.isNull(name))
        return std::string();
    const Poco::Dynamic::Var value = body.get(name);
    // Objects and arrays are refused here, as they have no reading as one value.
    if (!value.isString() && !value.isNumeric())
        badValue(name);
    return value.toString();
}

int whole(const Poco::JSON::Object& body, const std::string& name, int otherwise)
{
    const std::string value = text(body, name);
    if (value.empty())
        return otherwise;
    const Numbers::Whole number = Numbers::readWhole(value);
    // The range is checked in 64 bits, before the cast: 3000000000 is refused rather than wrapped
    // into a negative int.
    if (number.kind != Numbers::Whole::Kind::Valid || number.value < 0 ||
        number.value > std::numeric_limits<int>::max())
        badValue(name);
    return static_cast<int>(number.value);
}
} // namespace

Studio::RenderAsk ask(const Poco::JSON::Object& body)
{
    Studio::RenderAsk ask;
    const std::string folder = text(body, "folder");
    if (!folder.empty())
        ask.folder = folder;
    ask.from = text(body, "from");
    ask.to = text(body, "to");
    ask.day = text(body, "day");
    // The ask's own value is passed as the fallback, so the default stays with RenderAsk.
    ask.fps = whole(body, "fps", ask.fps);
    ask.width = whole(body, "width", ask.width);
    const std::string seconds = text(body, "seconds");
    const bool every = !text(body, "every").empty();
    if (!seconds.empty() && every)
        throw Poco::InvalidArgumentException(Messages::secondsOrEvery);
    if (!seconds.empty())
    {
        ask.selection.kind = Render::Selection::Kind::fitLength;
        // readDecimal accepts any run of digits, so a very long one can come out as infinity;
        // isfinite refuses it.
        if (!Numbers::readDecimal(seconds, ask.selection.seconds) || !std::isfinite(ask.selection.seconds))
            badValue("seconds");
    }
    else if (every)
    {
        ask.selection.kind = Render::Selection::Kind::everyNth;
        // The fallback 0 is not used here, as the field was just found to hold text.
        ask.selection.n = whole(body, "every", 0);
    }
    return ask;
}

std::string filmUrl(const Render::Record& record)
{
    return "/renders/" + std::to_string(record.id) + "/" + Poco::Path(record.request.output).getFileName();
}

Poco::JSON::Object::Ptr record(const Render::Record& record, const std::string& folder)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("id", record.id);
    object->set("state", std::string(Render::nameOf(record.state)));
    object->set("folder", folder);
    object->set("from", record.request.span.from);
    object->set("to", record.request.span.to);
    object->set("framesDone", record.framesDone);
    object->set("framesTotal", record.framesTotal);
    // A negative value stands for unknown; an empty Var is written as null.
    object->set("secondsLeft",
                record.secondsLeft >= 0 ? Poco::Dynamic::Var(record.secondsLeft) : Poco::Dynamic::Var());
    object->set("fps", record.request.fps);
    object->set("width", record.request.width);
    object->set("encoder", record.encoder);
    object->set("reason", record.reason);
    object->set("name", Poco::Path(record.request.output).getFileName());
    if (record.state == Render::State::done)
        object->set("url", filmUrl(record));
    return object;
}
} // namespace RenderJson
