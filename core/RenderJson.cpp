#include "core/RenderJson.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Path.h>

namespace RenderJson
{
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
