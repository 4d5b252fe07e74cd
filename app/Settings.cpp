#include "app/Settings.h"

#include "app/Messages.h"
#include "core/Messages.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

namespace Settings
{
namespace
{
int number(const Poco::Util::AbstractConfiguration& config, const std::string& key, int minimum, int maximum,
           int otherwise = 0)
{
    if (!config.has(key))
        return otherwise;
    const std::string value = config.getString(key);
    int result = 0;
    if (!Poco::NumberParser::tryParse(value, result))
        throw Poco::InvalidArgumentException(std::string(Messages::invalidSetting) + key + ": '" + value +
                                             "' " + Messages::notANumber);
    if (result < minimum || result > maximum)
        throw Poco::InvalidArgumentException(std::string(Messages::invalidSetting) + key + ": '" + value +
                                             "' " + Messages::mustBeBetween + std::to_string(minimum) +
                                             " and " + std::to_string(maximum));
    return result;
}
} // namespace

Camera::Settings camera(const Poco::Util::AbstractConfiguration& config)
{
    Camera::Settings settings;
    settings.source = Poco::Environment::get("LUMIVEX_CAMERA", "");
    if (settings.source.empty())
        settings.source = config.getString("camera.source", Camera::defaultSource);
    settings.width = number(config, "camera.width", 1, 16384);
    settings.height = number(config, "camera.height", 1, 16384);
    settings.warmup = number(config, "camera.warmup", 0, 1000);
    settings.quality = number(config, "picture.quality", 1, 100);
    return settings;
}

std::chrono::milliseconds cameraTimeout(const Poco::Util::AbstractConfiguration& config)
{
    return std::chrono::milliseconds(number(config, "camera.timeout", 100, 3600000, 5000));
}

Studio::Config studio(const Poco::Util::AbstractConfiguration& config)
{
    Studio::Config settings;
    settings.camera = camera(config);
    settings.cameraTimeout = cameraTimeout(config);
    return settings;
}

std::string timelapsePath(const Poco::Util::AbstractConfiguration& config)
{
    std::string path = config.getString("timelapse.path", "");
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

std::optional<TimelapseSchedule> timelapseSchedule(const Poco::Util::AbstractConfiguration& config)
{
    if (!config.has("timelapse.schedule"))
        return std::nullopt;
    return TimelapseSchedule::parse(config.getString("timelapse.schedule"));
}
} // namespace Settings
