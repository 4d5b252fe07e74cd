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

TEST(Settings, VideosAndMinFree)
{
    const Timer::Storage defaults = Settings::storage(*configuration({}));
    EXPECT_EQ(defaults.videos, Timer::Videos::all);
    EXPECT_EQ(defaults.minFree.fraction, 0.05);
    EXPECT_EQ(defaults.minFree.bytes, 0u);
    EXPECT_EQ(Settings::storage(*configuration({{"timelapse.videos", "Latest"}})).videos,
              Timer::Videos::latest);

    struct Case
    {
        const char* value;
        double fraction;
        std::uint64_t bytes;
    };
    const Case good[] = {
        {"5%", 0.05, 0},
        {" 12.5 % ", 0.125, 0},
        {"0%", 0, 0},
        {"500MB", 0.05, 500ull << 20},
        {"2 GB", 0.05, 2ull << 30},
        {"1.5gb", 0.05, 3ull << 29},
        {"4096", 0.05, 4096},
        {"10kb", 0.05, 10240},
        {"0", 0, 0},
    };
    for (const Case& c : good)
    {
        const Timer::MinFree minFree =
            Settings::storage(*configuration({{"storage.min-free", c.value}})).minFree;
        EXPECT_EQ(minFree.fraction, c.fraction) << c.value;
        EXPECT_EQ(minFree.bytes, c.bytes) << c.value;
    }
    for (const char* bad : {"", "lots", "-5%", "101%", "5 %%", "5PB", "MB", "1e400", "nan%", "5MB free"})
        EXPECT_THROW(Settings::storage(*configuration({{"storage.min-free", bad}})),
                     Poco::InvalidArgumentException)
            << bad;
    EXPECT_THROW(Settings::storage(*configuration({{"timelapse.videos", "every"}})),
                 Poco::InvalidArgumentException);
}
