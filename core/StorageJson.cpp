/*
 * Turns snapshots of the retention status and the upload queue into JSON values, with one shared
 * helper for the four kinds so that they carry the same keys, and keeps nothing between calls.
 */
#include "core/StorageJson.h"

using Poco::JSON::Object;

namespace StorageJson
{
namespace
{
Object::Ptr kindJson(const Retention::Kind& kind)
{
    Object::Ptr object = new Object;
    // The casts pin the counts to Poco's own 64-bit type, which a Var can hold whatever type
    // std::uint64_t is on the platform.
    object->set("bytes", static_cast<Poco::UInt64>(kind.bytes));
    object->set("items", static_cast<Poco::UInt64>(kind.items));
    object->set("keptBytes", static_cast<Poco::UInt64>(kind.keptBytes));
    object->set("removedLastDay", static_cast<Poco::UInt64>(kind.removedDay));
    object->set("removedItemsLastDay", static_cast<Poco::UInt64>(kind.removedItemsDay));
    object->set("oldest", kind.oldest);
    return object;
}
} // namespace

Object::Ptr retention(const Retention::Status& status)
{
    Object::Ptr object = new Object;
    object->set("motionEvents", kindJson(status.motion));
    object->set("timelapsePictures", kindJson(status.timelapsePictures));
    object->set("timelapseFolders", kindJson(status.timelapseFolders));
    object->set("shots", kindJson(status.shots));
    object->set("keptBytes", static_cast<Poco::UInt64>(status.keptBytes));
    object->set("backlog", status.backlog);
    object->set("lastSweep", status.lastSweep);
    return object;
}

Poco::Dynamic::Var uploads(const std::optional<Studio::UploadInfo>& info)
{
    // An empty Var is written as JSON null, which a reader can tell from a queue that is merely
    // empty.
    if (!info)
        return Poco::Dynamic::Var();
    Object::Ptr upload = new Object;
    upload->set("remote", info->remote);
    upload->set("items", static_cast<Poco::UInt64>(info->status.items));
    upload->set("bytes", static_cast<Poco::UInt64>(info->status.bytes));
    upload->set("copied", static_cast<Poco::UInt64>(info->status.copied));
    upload->set("failing", info->status.failing);
    // Without an error the key is still there, as null, so readers need not test for it.
    if (info->status.lastError.empty())
        upload->set("lastError", Poco::Dynamic::Var());
    else
        upload->set("lastError", info->status.lastError);
    return upload;
}
} // namespace StorageJson
