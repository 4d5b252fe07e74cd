/*
 * Feeds configuration values to the Settings functions and checks the structures they return or
 * the exceptions they throw. Most tests build an in-memory configuration, so values arrive as raw
 * text just as a file would supply them; the last test goes through the whole program instead, to
 * see the same refusals as exit status and error text. Accepted values and refused ones are mostly
 * kept in tables, and a refusal has to quote the key and the value. LUMIVEX_CAMERA is state shared
 * by the whole test process, so tests that depend on the camera source unset it first.
 */
#include "app/Settings.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace
{
// Values are stored as plain strings, so parsing and range checks are left entirely to Settings.
// Callers dereference the returned temporary, which lives until the end of the full expression;
// the results they keep are therefore held by value.
Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(const std::map<std::string, std::string>& values)
{
    // AutoPtr takes over the reference that the new object starts with, so nothing has to be
    // released by hand.
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    for (const auto& [key, value] : values)
        config->setString(key, value);
    return config;
}
} // namespace

TEST(Settings, DefaultsKeepTheCameraAsItIs)
{
    ::unsetenv("LUMIVEX_CAMERA");
    // This relies on LUMIVEX_CAMERA being unset: the variable takes precedence over the
    // configuration, and the test process could have inherited one.
    const Camera::Settings settings = Settings::camera(*configuration({}));
    EXPECT_EQ(settings.source, "0");
    // For width, height and quality a 0 can only mean that nothing was configured, since an
    // explicit 0 is refused in ValuesOutOfRangeAreRefusedByName. A warmup of 0 may also be written
    // out.
    EXPECT_EQ(settings.width, 0);
    EXPECT_EQ(settings.height, 0);
    EXPECT_EQ(settings.warmup, 0);
    EXPECT_EQ(settings.quality, 0);
    EXPECT_EQ(settings.format, Camera::Settings::Format::Auto);
    EXPECT_FALSE(Settings::web(*configuration({})).streamBand);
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
    // Paths come back ready to have a file name appended: out gains a slash, and out/ does not
    // gain a second one.
    EXPECT_EQ(Settings::timelapsePath(*config), "out/");
    EXPECT_EQ(Settings::timelapsePath(*configuration({{"timelapse.path", "out/"}})), "out/");
    EXPECT_EQ(Settings::studio(*configuration({{"camera.timeout", "250"}})).cameraTimeout,
              std::chrono::milliseconds(250));
    EXPECT_EQ(Settings::studio(*configuration({})).maxRunning, 8);
    EXPECT_EQ(Settings::studio(*configuration({{"timelapse.max-running", "2"}})).maxRunning, 2);
    // The schedule text mixes commas and blanks around its numbers. They are read in the order
    // start, intervalSnap, intervalCreate, fps, so 0, 1000, 60000 and 10 land in those fields.
    const auto schedule = Settings::timelapseSchedule(*config);
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->start, 0);
    EXPECT_EQ(schedule->intervalSnap, 1000);
    EXPECT_EQ(schedule->intervalCreate, 60000);
    EXPECT_EQ(schedule->fps, 10);

    // Upper-case MJPEG and lower-case raw are both understood, while jpeg is refused in the next
    // test.
    EXPECT_EQ(Settings::camera(*configuration({{"camera.format", "MJPEG"}})).format,
              Camera::Settings::Format::Mjpeg);
    EXPECT_EQ(Settings::camera(*configuration({{"camera.format", "raw"}})).format,
              Camera::Settings::Format::Raw);
    EXPECT_TRUE(Settings::web(*configuration({{"stream.band", "yes"}})).streamBand);

    ::setenv("LUMIVEX_CAMERA", "/dev/video2", 1);
    // The same configuration gave test as its source above; the environment now wins. The variable
    // is removed again afterwards so that it cannot leak into later tests.
    EXPECT_EQ(Settings::camera(*config).source, "/dev/video2");
    ::unsetenv("LUMIVEX_CAMERA");
}

TEST(Settings, ValuesOutOfRangeAreRefusedByName)
{
    // Numbers must be plain digits in full: a unit (720px), a fraction (1.5) or a plus sign (+1)
    // is refused even where the number itself would fit. 99999999999 does not fit a 32-bit integer
    // and must be refused rather than wrapped.
    const std::pair<std::string, std::string> refused[] = {
        {"camera.width", "abc"},
        {"camera.width", "0"},
        {"camera.height", "-480"},
        {"camera.height", "720px"},
        {"camera.warmup", "-1"},
        {"camera.warmup", "1.5"},
        {"picture.quality", "0"},
        {"picture.quality", "101"},
        {"camera.width", ""},
        {"picture.quality", "99999999999"},
        {"camera.timeout", "99"},
        {"camera.timeout", "5s"},
        {"camera.format", "jpeg"},
        {"camera.format", ""},
        {"timelapse.max-running", "0"},
        {"timelapse.max-running", "+1"},
        {"render.quality", "-1"},
        {"render.quality", "23.5"},
        {"render.encoder", "h264"},
        {"render.encoder", ""},
        {"timelapse.daily-render", "2"},
    };
    for (const auto& [key, value] : refused)
    {
        try
        {
            Settings::studio(*configuration({{key, value}}));
            // A wrongly accepted value is recorded as a failure and the loop goes on to the next
            // row. An exception of another type is not caught here and would end the test.
            ADD_FAILURE() << key << "=" << value << " accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            // The message has to hold the key and the original text, for example camera.width:
            // 'abc', so that the user can find the entry to correct.
            EXPECT_NE(e.message().find(key + ": '" + value + "'"), std::string::npos) << e.message();
        }
    }
    // stream.band belongs to the web settings, which studio() is not asked for here, so it cannot
    // join the table above.
    EXPECT_THROW(Settings::web(*configuration({{"stream.band", "maybe"}})), Poco::InvalidArgumentException);
    // A schedule needs exactly four numbers, so three or five are refused, as is a letter. 0,0,1,1
    // has the right count but a snap interval of 0.
    for (const char* schedule : {"1 2 3", "a,1,2,3", "0,0,1,1", "0 1 2 3 4", ""})
        EXPECT_THROW(Settings::timelapseSchedule(*configuration({{"timelapse.schedule", schedule}})),
                     Poco::InvalidArgumentException)
            << schedule;
}

TEST(Settings, Renders)
{
    const Studio::Config::Renders defaults = Settings::renders(*configuration({}));
    EXPECT_EQ(defaults.encoder, "auto");
    EXPECT_EQ(defaults.quality, 23);
    EXPECT_FALSE(defaults.daily);
    // The encoder name is lowered to libopenh264. Quality 0 is a real value here, unlike
    // picture.quality, where it is refused. The timelapse path is handed to the renders too, with
    // its slash added.
    const Studio::Config::Renders set = Settings::studio(*configuration({{"render.encoder", "LibOpenH264"},
                                                                         {"render.quality", "0"},
                                                                         {"timelapse.daily-render", "true"},
                                                                         {"timelapse.path", "lapses"}}))
                                            .renders;
    EXPECT_EQ(set.encoder, "libopenh264");
    EXPECT_EQ(set.quality, 0);
    EXPECT_TRUE(set.daily);
    EXPECT_EQ(set.timelapsePath, "lapses/");
}

TEST(Settings, VideosAndMinFree)
{
    // The fraction is compared exactly, without a tolerance, so the default must be the same
    // double as the literal 0.05.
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
    // A percentage sets the fraction and leaves bytes at 0; a size sets bytes and leaves the
    // fraction at its default of 0.05. A plain 0 clears both. Units are powers of 1024 in either
    // case, so 10kb is 10240 and 1.5gb is 1.5 * 2^30, written as 3 * 2^29.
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
    // The whole text must be used up, so 5MB free fails although it starts well. 1e400 is beyond
    // the range of a double, and nan would slip through a check that only asks whether a value is
    // too small or too large.
    for (const char* bad : {"", "lots", "-5%", "101%", "5 %%", "5PB", "MB", "1e400", "nan%", "5MB free"})
        EXPECT_THROW(Settings::storage(*configuration({{"storage.min-free", bad}})),
                     Poco::InvalidArgumentException)
            << bad;
    EXPECT_THROW(Settings::storage(*configuration({{"timelapse.videos", "every"}})),
                 Poco::InvalidArgumentException);
}

// What is kept: nothing is limited unless set, loop recording is on, and
// sizes read as storage.min-free does, but never 0.
TEST(Settings, Retention)
{
    const Retention::Config defaults = Settings::retention(*configuration({}));
    EXPECT_FALSE(defaults.motionKeepDays || defaults.motionKeepSize || defaults.timelapseKeepPicturesDays ||
                 defaults.timelapseKeepDays || defaults.timelapseKeepSize || defaults.pictureKeepDays);
    EXPECT_TRUE(defaults.motionLoop);
    EXPECT_EQ(defaults.motionPath, "motion/");

    const Retention::Config set = Settings::retention(*configuration({{"motion.keep-days", "30"},
                                                                      {"motion.keep-size", "20GB"},
                                                                      {"motion.loop", "false"},
                                                                      {"timelapse.keep-pictures-days", "0.5"},
                                                                      {"timelapse.keep-days", "365"},
                                                                      {"timelapse.keep-size", "80%"},
                                                                      {"picture.keep-days", "7"},
                                                                      {"timelapse.path", "out"}}));
    EXPECT_EQ(set.motionKeepDays, 30);
    // The sizes are optional, so each is asserted to be present before it is dereferenced; going
    // on without that would be undefined behaviour.
    ASSERT_TRUE(set.motionKeepSize);
    EXPECT_EQ(set.motionKeepSize->bytes, 20ull << 30);
    EXPECT_FALSE(set.motionLoop);
    // Days may be fractional: 0.5 keeps pictures for twelve hours.
    EXPECT_EQ(set.timelapseKeepPicturesDays, 0.5);
    EXPECT_EQ(set.timelapseKeepDays, 365);
    // A percentage arrives as a fraction with bytes at 0, so code that applies the limit has to
    // look at both fields.
    ASSERT_TRUE(set.timelapseKeepSize);
    EXPECT_EQ(set.timelapseKeepSize->bytes, 0u);
    EXPECT_EQ(set.timelapseKeepSize->fraction, 0.8);
    EXPECT_EQ(set.pictureKeepDays, 7);
    EXPECT_EQ(set.timelapsePath, "out/");

    // Zero is refused here although storage.min-free accepts it. Days also have an upper bound:
    // 365 passes above, 36501 does not. They carry no unit, so 1d is refused.
    const std::pair<const char*, const char*> bad[] = {
        {"motion.keep-days", "0"},       {"motion.keep-days", "-1"},     {"motion.keep-days", "a week"},
        {"motion.keep-days", "36501"},   {"motion.keep-size", "0"},      {"motion.keep-size", "0%"},
        {"motion.keep-size", "lots"},    {"motion.keep-size", "101%"},   {"timelapse.keep-size", "20 PB"},
        {"motion.loop", "sometimes"},    {"picture.keep-days", ""},      {"timelapse.keep-pictures-days", "1d"},
        {"timelapse.keep-days", "nan"},
    };
    // Going through studio() shows that retention is checked along with the other settings of a
    // camera, not only when asked for directly.
    for (const auto& [key, value] : bad)
        EXPECT_THROW(Settings::studio(*configuration({{key, value}})), Poco::InvalidArgumentException)
            << key << " = " << value;
}

TEST(Settings, MotionDefaultsAndValues)
{
    // motion() returns these values whether or not detection is switched on; motionEnabled()
    // answers that separately and is off by default.
    const Timer::MotionConfig defaults = Settings::motion(*configuration({}));
    EXPECT_EQ(defaults.fps, 5);
    EXPECT_EQ(defaults.threshold, 25);
    EXPECT_DOUBLE_EQ(defaults.minArea, 0.5);
    EXPECT_EQ(defaults.frames, 2);
    EXPECT_DOUBLE_EQ(defaults.lightChange, 60);
    EXPECT_DOUBLE_EQ(defaults.gap, 10);
    EXPECT_DOUBLE_EQ(defaults.pre, 2);
    EXPECT_DOUBLE_EQ(defaults.post, 5);
    EXPECT_EQ(defaults.path, "motion/");
    EXPECT_EQ(defaults.onEvent, "");
    EXPECT_FALSE(Settings::motionEnabled(*configuration({})));

    // Several values sit right on their limits: threshold 0, light-change 100 and post 60 are
    // accepted, while -1, 101 and 61 style neighbours belong to the refused side. Moving a limit
    // means changing both this test and BadMotionValuesAreRefusedByName.
    const auto config = configuration({{"motion.enable", "true"},
                                       {"motion.fps", "10"},
                                       {"motion.threshold", "0"},
                                       {"motion.min-area", "0.05"},
                                       {"motion.frames", "1"},
                                       {"motion.light-change", "100"},
                                       {"motion.gap", "2.5"},
                                       {"motion.pre", "0"},
                                       {"motion.post", "60"},
                                       {"motion.path", "/var/lib/lumivex/events"},
                                       {"motion.on-event", "  sh  -c  "}});
    const Timer::MotionConfig motion = Settings::motion(*config);
    EXPECT_TRUE(Settings::motionEnabled(*config));
    EXPECT_EQ(motion.fps, 10);
    EXPECT_EQ(motion.threshold, 0);
    EXPECT_DOUBLE_EQ(motion.minArea, 0.05);
    EXPECT_EQ(motion.frames, 1);
    EXPECT_DOUBLE_EQ(motion.lightChange, 100);
    EXPECT_DOUBLE_EQ(motion.gap, 2.5);
    EXPECT_DOUBLE_EQ(motion.pre, 0);
    EXPECT_DOUBLE_EQ(motion.post, 60);
    EXPECT_EQ(motion.path, "/var/lib/lumivex/events/");
    // The command keeps its blanks exactly as written, even though its first word has to name a
    // program that can be found.
    EXPECT_EQ(motion.onEvent, "  sh  -c  ");
    EXPECT_EQ(Settings::motion(*configuration({{"motion.path", ""}})).path, "");
    EXPECT_FALSE(Settings::motionEnabled(*configuration({{"motion.enable", "no"}})));
}

TEST(Settings, BadMotionValuesAreRefusedByName)
{
    // fps takes whole numbers from 1 to 30 and threshold from 0 to 255, going by the neighbours
    // refused here. min-area is a bare number, so 1% is refused. nan compares false with
    // everything, so a range check has to be written to reject it. The on-event rows cover a path
    // that does not exist and a bare name that is not found.
    const std::pair<std::string, std::string> refused[] = {
        {"motion.enable", "maybe"},
        {"motion.fps", "0"},
        {"motion.fps", "31"},
        {"motion.fps", "2.5"},
        {"motion.threshold", "256"},
        {"motion.threshold", "-1"},
        {"motion.min-area", "0"},
        {"motion.min-area", "101"},
        {"motion.min-area", "1%"},
        {"motion.frames", "0"},
        {"motion.light-change", "0"},
        {"motion.light-change", "0.4"},
        {"motion.gap", "0"},
        {"motion.gap", "nan"},
        {"motion.pre", "-1"},
        {"motion.post", "61"},
        {"motion.post", ""},
        {"motion.on-event", "/nonexistent/x"},
        {"motion.on-event", "no-such-program-anywhere --flag"},
    };
    for (const auto& [key, value] : refused)
    {
        try
        {
            Settings::motion(*configuration({{key, value}}));
            ADD_FAILURE() << key << "=" << value << " accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(e.message().find(key + ": '" + value + "'"), std::string::npos) << e.message();
        }
    }
    // The key itself is misspelled. Refusing it keeps a typing error from silently leaving the
    // default threshold of 25 in force.
    EXPECT_THROW(Settings::motion(*configuration({{"motion.treshold", "20"}})),
                 Poco::InvalidArgumentException);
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
    // Port 0 is valid and is passed on unchanged; binding to it lets the system choose a free
    // port.
    EXPECT_EQ(set.port, 0);
    EXPECT_EQ(set.user, "me");
    EXPECT_EQ(set.password, "pw");
    EXPECT_EQ(set.maxClients, 3);
    EXPECT_EQ(set.streamFps, 25);
    EXPECT_EQ(Settings::web(*configuration({{"http.address", "::1"}})).address, "::1");
    // Disabled, it needs no password wherever it would have listened.
    EXPECT_NO_THROW(Settings::web(*configuration({{"http.enable", "false"}, {"http.address", "0.0.0.0"}})));

    // Each row is a whole configuration, as some refusals depend on two keys together. An address
    // beyond loopback needs a password, and so do tokens, even well-formed ones. In the row with
    // two tokens the first has 32 characters and the second only 5, so the length rule applies to
    // each token and not to the list as a whole.
    const std::pair<std::map<std::string, std::string>, std::string> bad[] = {
        {{{"http.enable", "maybe"}}, "Invalid setting http.enable: 'maybe' must be true or false"},
        {{{"http.address", "camera.local"}},
         "Invalid setting http.address: 'camera.local' is not an IP address"},
        {{{"http.port", "65536"}}, "Invalid setting http.port: '65536' must be between 0 and 65535"},
        {{{"http.port", "web"}},
         "Invalid setting http.port: 'web' is not a whole number in digits, such as 1000"},
        {{{"http.user", "a:b"}}, "Invalid setting http.user: 'a:b' must not be empty nor hold a colon"},
        {{{"http.max-clients", "0"}}, "Invalid setting http.max-clients: '0' must be between 1 and 1000"},
        {{{"http.stream-fps", "61"}}, "Invalid setting http.stream-fps: '61' must be between 1 and 60"},
        {{{"http.address", "0.0.0.0"}}, "The web interface listens on 0.0.0.0 only with a password"},
        {{{"http.address", "192.168.1.5"}}, "The web interface listens on 192.168.1.5 only with a password"},
        {{{"http.password", "pw"}, {"http.tokens", "0123456789abcdef0123456789abcdef short"}},
         "Invalid setting http.tokens: a token must be at least 32 printable characters"},
        {{{"http.password", "pw"}, {"http.tokens", "sha256:0123"}},
         "Invalid setting http.tokens: a token must be at least 32 printable characters"},
        {{{"http.tokens", "0123456789abcdef0123456789abcdef"}},
         "Invalid setting http.tokens: tokens need http.password"},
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
            // rfind with position 0 matches only at the start of the message, so further advice
            // may follow the expected text.
            EXPECT_EQ(exc.message().rfind(message, 0), 0u) << exc.message();
        }
    }
}

TEST(Settings, Mqtt)
{
    const Mqtt::Settings off = Settings::mqtt(*configuration({}));
    EXPECT_FALSE(off.enabled());

    const Mqtt::Settings plain = Settings::mqtt(*configuration({{"mqtt.host", "broker.lan"}}));
    EXPECT_TRUE(plain.enabled());
    EXPECT_EQ(plain.port, 1883);
    // Only the beginnings of the topic and the client id are fixed here; whatever follows them is
    // left open.
    EXPECT_EQ(plain.topic.rfind("lumivex/", 0), 0u);
    EXPECT_EQ(plain.clientId.rfind("lumivex-", 0), 0u);
    EXPECT_TRUE(plain.discovery);
    EXPECT_EQ(plain.discoveryPrefix, "homeassistant");
    EXPECT_FALSE(plain.commands) << "anyone on the broker could drive the camera";
    // A login or TLS says nothing of who else the broker admits: only the
    // owner's word turns commands on.
    EXPECT_FALSE(Settings::mqtt(*configuration({{"mqtt.host", "b"}, {"mqtt.username", "u"}})).commands);
    EXPECT_FALSE(Settings::mqtt(*configuration({{"mqtt.host", "b"}, {"mqtt.tls", "true"}})).commands);
    EXPECT_TRUE(Settings::mqtt(*configuration({{"mqtt.host", "b"}, {"mqtt.commands", "true"}})).commands);
    // The public URL is read even without mqtt.host, and gains a trailing slash so that a relative
    // path can be appended to it.
    EXPECT_EQ(Settings::mqtt(*configuration({{"http.public-url", "https://cam.example/lumivex"}})).publicUrl,
              "https://cam.example/lumivex/");
    // The scheme is recognised in any case but kept as the user wrote it.
    EXPECT_EQ(Settings::mqtt(*configuration({{"http.public-url", "HTTP://10.0.0.5:8080"}})).publicUrl,
              "HTTP://10.0.0.5:8080/");

    // Plus and hash signs are MQTT wildcards, meant for subscribing and not for a topic to publish
    // under. home/ would end in an empty topic level. The public URL must be absolute, use http or
    // https and name a host, with no login and no query.
    const std::pair<std::string, std::string> refused[] = {
        {"mqtt.port", "0"},
        {"mqtt.port", "65536"},
        {"mqtt.tls", "maybe"},
        {"mqtt.ca-file", "/nonexistent/ca.pem"},
        {"mqtt.topic", "a/+/b"},
        {"mqtt.topic", "home/"},
        {"mqtt.topic", ""},
        {"mqtt.discovery-prefix", "#"},
        {"mqtt.discovery", "2"},
        {"mqtt.commands", "yes please"},
        {"mqtt.client-id", ""},
        {"http.public-url", "cam.example"},
        {"http.public-url", "http://"},
        {"http.public-url", "https:///x"},
        {"http.public-url", "ftp://cam/"},
        {"http.public-url", "/relative/"},
        {"http.public-url", "http://u:p@cam/"},
        {"http.public-url", "http://cam/?a=b"},
    };
    for (const auto& [key, value] : refused)
    {
        try
        {
            // The host is set so that each value is checked with MQTT enabled. A std::map built
            // from a list keeps the first of two equal keys, so a row for mqtt.host would never
            // take effect here.
            Settings::mqtt(*configuration({{"mqtt.host", "b"}, {key, value}}));
            ADD_FAILURE() << key << "=" << value << " accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(e.message().find(key + ": '" + value + "'"), std::string::npos) << e.message();
        }
    }
    // Here the host key is misspelled; without the refusal, MQTT would merely stay off.
    EXPECT_THROW(Settings::mqtt(*configuration({{"mqtt.hots", "b"}})), Poco::InvalidArgumentException);
}

TEST(Settings, Uploads)
{
    EXPECT_FALSE(Settings::upload(*configuration({})));
    // A blank remote counts as none, so uploads stay off even though another upload key is set.
    EXPECT_FALSE(Settings::upload(*configuration({{"upload.remote", " "}, {"upload.then", "delete"}})));
    const auto defaults = Settings::upload(*configuration({{"upload.remote", "nas:cameras/garden"}}));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->remote, "nas:cameras/garden");
    // Without upload.kinds four kinds are selected; naming some, as below, narrows the set to
    // those.
    EXPECT_EQ(defaults->kinds.size(), 4u);
    EXPECT_EQ(defaults->bandwidth, "");
    EXPECT_FALSE(defaults->deleteAfter);
    EXPECT_EQ(defaults->rcloneConfig, "");

    // The file must really exist, because a missing upload.config is refused below. It is closed
    // at the end of the statement, before Settings looks at it.
    const std::string rcloneConfig = ::testing::TempDir() + "/settings-rclone.conf";
    std::ofstream(rcloneConfig) << "[s3]\ntype = s3\n";
    const auto chosen = Settings::upload(*configuration({{"upload.remote", "s3:bucket"},
                                                         {"upload.config", rcloneConfig},
                                                         {"upload.kinds", "Events,shots"},
                                                         {"upload.bandwidth", "1.5M:512k"},
                                                         {"upload.then", "DELETE"}}));
    ASSERT_TRUE(chosen);
    // Events is matched in spite of its capital, as DELETE is for upload.then. Kinds form a set,
    // so their order in the text does not matter.
    EXPECT_EQ(chosen->kinds,
              (std::set<Timer::FinishedKind>{Timer::FinishedKind::event, Timer::FinishedKind::shot}));
    EXPECT_EQ(chosen->bandwidth, "1.5M:512k");
    EXPECT_TRUE(chosen->deleteAfter);
    EXPECT_EQ(chosen->rcloneConfig, rcloneConfig);
    // A rate is a number, possibly fractional, with at most a one-letter unit, or the word off.
    // Two rates may be joined by a colon, as above. That is why 10MB, 10 M and a timetable are
    // refused further down.
    for (const char* rate : {"10M", "512", "0.5G", "100b", "off"})
        EXPECT_NO_THROW(
            Settings::upload(*configuration({{"upload.remote", "a:"}, {"upload.bandwidth", rate}})))
            << rate;

    // Refused whether or not a remote is set: a mistake shows at once.
    const std::pair<std::string, std::string> refused[] = {
        {"upload.remote", "--config=/etc/passwd"},
        {"upload.config", "/nonexistent/rclone.conf"},
        {"upload.kinds", "events, clips"},
        {"upload.kinds", ","},
        {"upload.bandwidth", "10 M"},
        {"upload.bandwidth", "10MB"},
        {"upload.bandwidth", "M"},
        {"upload.bandwidth", "08:00,512k 19:00,10M"},
        {"upload.bandwidth", "-1"},
        {"upload.then", "move"},
    };
    // These rows set no remote apart from the one that tests it. That one starts with dashes,
    // which a command line would read as an option and not as a destination.
    for (const auto& [key, value] : refused)
    {
        try
        {
            Settings::upload(*configuration({{key, value}}));
            ADD_FAILURE() << key << "=" << value << " accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(e.message().find(key + ": '" + value + "'"), std::string::npos) << e.message();
        }
    }
    // An unknown key is refused even when it is just one letter away from a real one.
    EXPECT_THROW(Settings::upload(*configuration({{"upload.remotes", "a:"}})),
                 Poco::InvalidArgumentException);
}

TEST(Settings, EachCameraReadsItsOwnKeysFirst)
{
    ::unsetenv("LUMIVEX_CAMERA");
    // The camera's name goes after the first part of the key: picture.quality becomes
    // picture.garden.quality. The shared key serves cameras that have no key of their own.
    const Board::Config board = Settings::board(*configuration({{"cameras", "door, garden"},
                                                                {"camera.door.source", "one"},
                                                                {"camera.garden.source", "two"},
                                                                {"camera.width", "320"},
                                                                {"picture.garden.quality", "50"},
                                                                {"picture.quality", "90"},
                                                                {"motion.path", "events"},
                                                                {"timelapse.garden.path", "lapses"}}));
    ASSERT_EQ(board.cameras.size(), 2u);
    const Studio::Config& door = board.cameras[0];
    const Studio::Config& garden = board.cameras[1];
    EXPECT_EQ(door.name, "door");
    EXPECT_EQ(garden.name, "garden");
    EXPECT_EQ(door.camera.source, "one");
    EXPECT_EQ(garden.camera.source, "two");
    // Only garden has its own quality, so door falls back to the shared 90 while garden keeps 50.
    EXPECT_EQ(door.camera.quality, 90);
    EXPECT_EQ(garden.camera.quality, 50);
    EXPECT_EQ(door.home, "door/");
    EXPECT_EQ(garden.home, "garden/");
    // A shared motion path gets the camera's name appended, so events becomes events/door/ and
    // events/garden/ and the cameras do not write into one directory.
    EXPECT_EQ(door.motion.path, "events/door/");
    EXPECT_EQ(garden.motion.path, "events/garden/");
    // With no timelapse path at all, door uses its home directory. Garden's own path is taken as
    // given, without its name added, because it already belongs to one camera.
    EXPECT_EQ(door.renders.timelapsePath, "door/");
    EXPECT_EQ(garden.renders.timelapsePath, "lapses/");
}

TEST(Settings, CamerasAndTheirKeysRefusedByName)
{
    // One character more than the 32 a camera name may have.
    const std::string tooLong(33, 'a');
    // The first string is the text of a properties file, with a line break between entries; the
    // second must appear somewhere in the error output. Faults in a single camera's settings start
    // with Camera garden, so the user learns which camera is meant as well as which key.
    const std::pair<std::string, std::string> refused[] = {
        {"cameras = door, ../etc", "Invalid setting cameras: 'door, ../etc' must list camera names of 1 to "
                                   "32 letters, digits, - and _; "
                                   "not ../etc"},
        {"cameras = " + tooLong, "not " + tooLong},
        {"cameras = door, garden, door",
         "Invalid setting cameras: 'door, garden, door' must name each camera "
         "once; twice: door"},
        {"cameras = , ,", "Invalid setting cameras: ', ,' must list at least one camera name"},
        {"cameras =", "Invalid setting cameras: '' must list at least one camera name"},
        {"cameras = door\ncamera.garden.source = test",
         "Setting for a camera that cameras does not list: camera.garden.source"},
        // Without cameras, the one camera is named camera.
        {"motion.door.threshold = 5",
         "Setting for a camera that cameras does not list: motion.door.threshold"},
        {"cameras = door\ncamera.door.colour = red", "camera.door.colour"},
        {"cameras = door, garden\ncamera.garden.width = wide",
         "Camera garden: Invalid setting camera.garden.width: 'wide' "},
        {"cameras = door, garden\npicture.garden.quality = 101",
         "Camera garden: Invalid setting picture.garden.quality: '101' must be between 1 and 100"},
        {"cameras = door, garden\ntimelapse.garden.schedule = 1 2 3",
         "Camera garden: A timelapse schedule is four numbers"},
        {"cameras = door, garden\nmotion.garden.enable = sometimes",
         "Camera garden: Invalid setting motion.garden.enable"},
    };
    // The loop variable configuration hides the helper function of that name, so the helper cannot
    // be called inside this loop.
    for (const auto& [configuration, message] : refused)
    {
        TestSupport::TempDir dir;
        std::ofstream(dir / "bad.properties") << configuration << "\n";
        // If the program started its shell despite the fault, the picture command would take a
        // picture. Status 78 and empty standard output show that it stopped before then.
        const auto result = TestSupport::runLumivex({"-f", dir / "bad.properties"}, "picture\n", dir.path(),
                                                    {{"LUMIVEX_CAMERA", std::nullopt}});
        EXPECT_EQ(result.status, 78) << configuration;
        EXPECT_NE(result.err.find(message), std::string::npos) << configuration << "\n" << result.err;
        EXPECT_EQ(result.out, "") << configuration;
        // Nothing but the configuration file may remain: a refused configuration must not leave
        // camera directories such as door/ behind.
        EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"bad.properties"})
            << configuration;
    }
}
