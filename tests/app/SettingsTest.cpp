#include "app/Settings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(const std::map<std::string, std::string>& values)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    for (const auto& [key, value] : values)
        config->setString(key, value);
    return config;
}
} // namespace

TEST(Settings, DefaultsKeepTheCameraAsItIs)
{
    ::unsetenv("LUMIVEX_CAMERA");
    const Camera::Settings settings = Settings::camera(*configuration({}));
    EXPECT_EQ(settings.source, "0");
    EXPECT_EQ(settings.width, 0);
    EXPECT_EQ(settings.height, 0);
    EXPECT_EQ(settings.warmup, 0);
    EXPECT_EQ(settings.quality, 0);
    EXPECT_EQ(Settings::cameraTimeout(*configuration({})), std::chrono::milliseconds(5000));
    EXPECT_EQ(Settings::timelapsePath(*configuration({})), "");
    EXPECT_FALSE(Settings::timelapseSchedule(*configuration({})));
}

TEST(Settings, ValuesInRange)
{
    const auto config = configuration({{"camera.source", "test"},
                                       {"camera.width", "1280"},
                                       {"camera.height", "720"},
                                       {"camera.warmup", "0"},
                                       {"picture.quality", "100"},
                                       {"timelapse.path", "out"},
                                       {"timelapse.schedule", " 0, 1000 ,60000,10"}});
    ::unsetenv("LUMIVEX_CAMERA");
    const Camera::Settings settings = Settings::camera(*config);
    EXPECT_EQ(settings.source, "test");
    EXPECT_EQ(settings.width, 1280);
    EXPECT_EQ(settings.height, 720);
    EXPECT_EQ(settings.quality, 100);
    EXPECT_EQ(Settings::timelapsePath(*config), "out/");
    EXPECT_EQ(Settings::timelapsePath(*configuration({{"timelapse.path", "out/"}})), "out/");
    EXPECT_EQ(Settings::studio(*configuration({{"camera.timeout", "250"}})).cameraTimeout,
              std::chrono::milliseconds(250));
    const auto schedule = Settings::timelapseSchedule(*config);
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->start, 0);
    EXPECT_EQ(schedule->intervalSnap, 1000);
    EXPECT_EQ(schedule->intervalCreate, 60000);
    EXPECT_EQ(schedule->fps, 10);

    ::setenv("LUMIVEX_CAMERA", "/dev/video2", 1);
    EXPECT_EQ(Settings::camera(*config).source, "/dev/video2");
    ::unsetenv("LUMIVEX_CAMERA");
}

TEST(Settings, ValuesOutOfRangeAreRefusedByName)
{
    const std::pair<std::string, std::string> refused[] = {
        {"camera.width", "abc"},   {"camera.width", "0"},
        {"camera.height", "-480"}, {"camera.height", "720px"},
        {"camera.warmup", "-1"},   {"camera.warmup", "1.5"},
        {"picture.quality", "0"},  {"picture.quality", "101"},
        {"camera.width", ""},      {"picture.quality", "99999999999"},
        {"camera.timeout", "99"},  {"camera.timeout", "5s"},
    };
    for (const auto& [key, value] : refused)
    {
        try
        {
            Settings::studio(*configuration({{key, value}}));
            ADD_FAILURE() << key << "=" << value << " accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(e.message().find(key + ": '" + value + "'"), std::string::npos) << e.message();
        }
    }
    for (const char* schedule : {"1 2 3", "a,1,2,3", "0,0,1,1", "0 1 2 3 4", ""})
        EXPECT_THROW(Settings::timelapseSchedule(*configuration({{"timelapse.schedule", schedule}})),
                     Poco::InvalidArgumentException)
            << schedule;
}

TEST(Settings, WebInterface)
{
    const Web::Settings defaults = Settings::web(*configuration({}));
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.address, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8080);
    EXPECT_EQ(defaults.user, "lumivex");
    EXPECT_EQ(defaults.password, "");
    EXPECT_EQ(defaults.maxClients, 16);
    EXPECT_EQ(defaults.streamFps, 10);

    const Web::Settings set = Settings::web(*configuration({{"http.enable", "no"},
                                                             {"http.address", "0.0.0.0"},
                                                             {"http.port", "0"},
                                                             {"http.user", "me"},
                                                             {"http.password", "pw"},
                                                             {"http.max-clients", "3"},
                                                             {"http.stream-fps", "25"}}));
    EXPECT_FALSE(set.enabled);
    EXPECT_EQ(set.address, "0.0.0.0");
    EXPECT_EQ(set.port, 0);
    EXPECT_EQ(set.user, "me");
    EXPECT_EQ(set.password, "pw");
    EXPECT_EQ(set.maxClients, 3);
    EXPECT_EQ(set.streamFps, 25);
    EXPECT_EQ(Settings::web(*configuration({{"http.address", "::1"}})).address, "::1");
    // Disabled, it needs no password wherever it would have listened.
    EXPECT_NO_THROW(Settings::web(*configuration({{"http.enable", "false"}, {"http.address", "0.0.0.0"}})));

    const std::pair<std::map<std::string, std::string>, std::string> bad[] = {
        {{{"http.enable", "maybe"}}, "Invalid setting http.enable: 'maybe' must be true or false"},
        {{{"http.address", "camera.local"}}, "Invalid setting http.address: 'camera.local' is not an IP address"},
        {{{"http.port", "65536"}}, "Invalid setting http.port: '65536' must be between 0 and 65535"},
        {{{"http.port", "web"}}, "Invalid setting http.port: 'web' is not a number"},
        {{{"http.user", "a:b"}}, "Invalid setting http.user: 'a:b' must not be empty nor hold a colon"},
        {{{"http.max-clients", "0"}}, "Invalid setting http.max-clients: '0' must be between 1 and 1000"},
        {{{"http.stream-fps", "61"}}, "Invalid setting http.stream-fps: '61' must be between 1 and 60"},
        {{{"http.address", "0.0.0.0"}}, "The web interface listens on 0.0.0.0 only with a password"},
        {{{"http.address", "192.168.1.5"}}, "The web interface listens on 192.168.1.5 only with a password"},
    };
    for (const auto& [values, message] : bad)
    {
        try
        {
            Settings::web(*configuration(values));
            ADD_FAILURE() << message;
        }
        catch (const Poco::InvalidArgumentException& exc)
        {
            EXPECT_EQ(exc.message().rfind(message, 0), 0u) << exc.message();
        }
    }
}
