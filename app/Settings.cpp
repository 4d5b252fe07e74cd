#include "app/Settings.h"

#include "app/Messages.h"
#include "core/Messages.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <cctype>
#include <cmath>
#include <string>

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
[[noreturn]] void refuse(const std::string& key, const std::string& value, const char* reason)
{
    throw Poco::InvalidArgumentException(std::string(Messages::invalidSetting) + key + ": '" + value + "' " +
                                         reason);
}

Timer::MinFree minFree(const std::string& key, const std::string& value)
{
    const std::string text = Poco::trim(value);
    std::size_t end = 0;
    double number = 0;
    try
    {
        number = std::stod(text, &end);
    }
    catch (const std::exception&)
    {
        refuse(key, value, Messages::notAMinFree);
    }
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || !std::isfinite(number))
        refuse(key, value, Messages::notAMinFree);
    const std::string unit = Poco::toUpper(Poco::trim(text.substr(end)));
    Timer::MinFree result;
    if (unit == "%")
    {
        if (number > 100)
            refuse(key, value, Messages::notAMinFree);
        result.fraction = number / 100;
        return result;
    }
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    for (int i = 0; i < 5; ++i)
    {
        if (unit != units[i] && !(i == 0 && unit.empty()))
            continue;
        const double bytes = number * std::pow(1024.0, i);
        if (bytes >= 1.8e19)
            refuse(key, value, Messages::notAMinFree);
        result.bytes = static_cast<std::uint64_t>(bytes);
        if (result.bytes == 0)
            result.fraction = 0;
        return result;
    }
    refuse(key, value, Messages::notAMinFree);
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
    settings.storage = storage(config);
    return settings;
}

std::string timelapsePath(const Poco::Util::AbstractConfiguration& config)
{
    std::string path = config.getString("timelapse.path", "");
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

Timer::Storage storage(const Poco::Util::AbstractConfiguration& config)
{
    Timer::Storage storage;
    const std::string videos = config.getString("timelapse.videos", "all");
    if (Poco::icompare(videos, "latest") == 0)
        storage.videos = Timer::Videos::latest;
    else if (Poco::icompare(videos, "all") != 0)
        refuse("timelapse.videos", videos, Messages::notAllOrLatest);
    if (config.has("storage.min-free"))
        storage.minFree = minFree("storage.min-free", config.getString("storage.min-free"));
    return storage;
}

std::optional<TimelapseSchedule> timelapseSchedule(const Poco::Util::AbstractConfiguration& config)
{
    if (!config.has("timelapse.schedule"))
        return std::nullopt;
    return TimelapseSchedule::parse(config.getString("timelapse.schedule"));
}
} // namespace Settings
