// The settings the program reads from its configuration, from a
// configuration of "key=value" lines. Reading them either gives values within
// their documented ranges or throws a framework exception, which start-up
// reports with status 78; anything else is a fault.

#include "app/Settings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void checkRange(int value, int minimum, int maximum)
{
    // 0 stands for a setting that is not given.
    if (value != 0 && (value < minimum || value > maximum))
        std::abort();
}

void readSettings(const Poco::Util::AbstractConfiguration& config)
{
    try
    {
        const Studio::Config studio = Settings::studio(config);
        const Camera::Settings& camera = studio.camera;
        if (studio.cameraTimeout.count() < 100 || studio.cameraTimeout.count() > 3600000)
            std::abort();
        checkRange(camera.width, 1, 16384);
        checkRange(camera.height, 1, 16384);
        checkRange(camera.warmup, 0, 1000);
        checkRange(camera.quality, 1, 100);
    }
    catch (const Poco::Exception&)
    {
    }
    try
    {
        const std::string path = Settings::timelapsePath(config);
        if (!path.empty() && path.back() != '/')
            std::abort();
    }
    catch (const Poco::Exception&)
    {
    }
    try
    {
        (void)Settings::timelapseSchedule(config);
    }
    catch (const Poco::Exception&)
    {
    }
    try
    {
        const Mqtt::Settings mqtt = Settings::mqtt(config);
        if (mqtt.port == 0 || mqtt.topic.empty() || mqtt.topic.find_first_of("+#") != std::string::npos)
            std::abort();
    }
    catch (const Poco::Exception&)
    {
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The environment would win over camera.source.
    unsetenv("LUMIVEX_CAMERA");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    while (begin < text.size())
    {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            config->setString(line, "");
        else
            config->setString(line.substr(0, equals), line.substr(equals + 1));
        begin = end + 1;
    }
    readSettings(*config);
    return 0;
}
