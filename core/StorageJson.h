#pragma once

#include "core/Retention.h"
#include "core/Studio.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <optional>

// What the media take and where their copies stand, in the one form that
// the API's status and the MQTT state topic both give.
namespace StorageJson
{
// Each kind's space, kept bytes, what retention removed of it in the last
// day and the oldest item kept, as of the last sweep.
Poco::JSON::Object::Ptr retention(const Retention::Status& status);
// The upload queue; null when no copies are made.
Poco::Dynamic::Var uploads(const std::optional<Studio::UploadInfo>& info);
} // namespace StorageJson
