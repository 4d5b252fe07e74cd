#include "tests/support/Broker.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

using Poco::JSON::Object;
using TestSupport::Broker;
using TestSupport::ChildProcess;
using TestSupport::Subscriber;
using TestSupport::TempDir;

namespace
{
const std::string base = "test/cam";

std::string topic(const std::string& subtopic)
{
    return base + "/" + subtopic;
}

Object::Ptr parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// The settings for a program on the broker, plus the lines given.
std::string settings(const Broker& broker, const std::string& extra = "")
{
    return "mqtt.host = 127.0.0.1\nmqtt.port = " + std::to_string(broker.port()) + "\nmqtt.topic = " + base +
           "\nmqtt.client-id = board1\n" + extra;
}

std::unique_ptr<ChildProcess> startProgram(const TempDir& dir, const std::string& properties,
                                           const std::string& camera,
                                           const std::vector<std::string>& options = {})
{
    std::ofstream(dir / "lumivex.properties") << properties;
    std::vector<std::string> args{TestSupport::lumivexBinary(), "-f", dir / "lumivex.properties"};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<ChildProcess>(
        args, dir.path(), std::map<std::string, std::optional<std::string>>{{"LUMIVEX_CAMERA", camera}});
}

int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> pictures(const std::string& dir)
{
    return TestSupport::filesMatching(dir, R"(IMG_\d{8}T\d{6}Z\.jpg)");
}

// Waits for the answer to the next command and returns it.
Object::Ptr command(Subscriber& subscriber, const std::string& name, const std::string& payload)
{
    const std::size_t before = subscriber.messages().size();
    subscriber.publish(topic("set/" + name), payload);
    std::string answer;
    const bool answered = subscriber.waitFor(
        topic("result"),
        [&](const Subscriber::Message& message)
        {
            answer = message.payload;
            return true;
        },
        std::chrono::seconds(60), before);
    EXPECT_TRUE(answered) << name;
    return answered ? parse(answer) : Object::Ptr(new Object);
}

// CPU time the process has used, in seconds.
double cpuSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
} // namespace

TEST(Mqtt, DiscoveryStateAndCommandsThenOfflineAtTheEnd)
{
    ASSERT_TRUE(Broker::available()) << "test.sh installs mosquitto";
    Broker broker;
    TempDir dir;
    auto program =
        startProgram(dir, settings(broker, "mqtt.commands = true\nhttp.public-url = http://cam.test:8080\n"),
                     TestSupport::plainPipeline("white", 160, 120));
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();

    // Every entity is retained, tied to the availability topic and to one
    // device.
    const char* const entities[] = {"camera/board1/camera",       "binary_sensor/board1/motion",
                                    "switch/board1/motion_watch", "button/board1/picture",
                                    "sensor/board1/camera_state", "sensor/board1/motion_events",
                                    "sensor/board1/free_space"};
    for (const char* entity : entities)
        ASSERT_TRUE(subscriber.waitFor("homeassistant/" + std::string(entity) + "/config",
                                       [](const auto& m) { return !m.payload.empty(); }))
            << entity;
    Subscriber hub(broker.port());
    for (const char* entity : entities)
    {
        const std::string config = "homeassistant/" + std::string(entity) + "/config";
        ASSERT_TRUE(hub.waitFor(config, [](const auto& m) { return m.retained; })) << entity;
        const auto message = hub.last(config);
        const Object::Ptr json = parse(message->payload);
        EXPECT_EQ(json->getValue<std::string>("availability_topic"), topic("availability")) << entity;
        EXPECT_EQ(json->getObject("device")->getArray("identifiers")->getElement<std::string>(0), "board1");
        EXPECT_EQ(json->getObject("device")->getValue<std::string>("configuration_url"),
                  "http://cam.test:8080/");
    }
    EXPECT_EQ(parse(subscriber.last("homeassistant/binary_sensor/board1/motion/config")->payload)
                  ->getValue<std::string>("state_topic"),
              topic("motion"));
    ASSERT_TRUE(subscriber.waitFor(topic("links"), [](const auto&) { return true; }));
    EXPECT_EQ(parse(subscriber.last(topic("links"))->payload)->getValue<std::string>("snapshot"),
              "http://cam.test:8080/snapshot.jpg");
    ASSERT_TRUE(subscriber.waitFor(topic("motion/watch"), "OFF"));
    ASSERT_TRUE(subscriber.waitFor(topic("timelapses"), "[]"));
    ASSERT_TRUE(
        subscriber.waitFor(topic("free-space"), [](const auto& m) { return std::stoll(m.payload) > 0; }));

    // A picture, taken as the page takes one.
    const Object::Ptr picture = command(subscriber, "picture", "PRESS");
    ASSERT_TRUE(picture->getValue<bool>("ok")) << program->err();
    const std::string name = picture->getValue<std::string>("name");
    EXPECT_EQ(picture->getValue<std::string>("url"), "http://cam.test:8080/pictures/" + name);
    EXPECT_EQ(cv::imread(dir / name).size(), cv::Size(160, 120));

    // A timelapse: refused with the shell's words, then started, seen and
    // stopped.
    const Object::Ptr refused =
        command(subscriber, "timelapse/start",
                R"({"start": 0, "intervalSnap": 0, "intervalCreate": 1000, "fps": 5})");
    EXPECT_FALSE(refused->getValue<bool>("ok"));
    EXPECT_NE(refused->getValue<std::string>("error").find("intervalSnap"), std::string::npos)
        << refused->getValue<std::string>("error");
    EXPECT_FALSE(command(subscriber, "timelapse/start", "not json")->getValue<bool>("ok"));
    EXPECT_FALSE(
        command(subscriber, "timelapse/start",
                R"({"start": 0, "intervalSnap": 300, "intervalCreate": 3600000, "fps": 5, "videos": 1})")
            ->getValue<bool>("ok"));
    // The API's body, its name and kind of videos included: a folder of its
    // own, as from the page.
    const Object::Ptr started = command(
        subscriber, "timelapse/start",
        R"({"start": 0, "intervalSnap": 300, "intervalCreate": 3600000, "fps": 5, "name": "garden", "videos": "latest"})");
    ASSERT_TRUE(started->getValue<bool>("ok")) << program->err();
    EXPECT_EQ(started->getValue<int>("number"), 1);
    const std::string folder = started->getValue<std::string>("folder");
    EXPECT_EQ(folder.size(), std::string("20160102T030405Z-garden").size()) << folder;
    EXPECT_EQ(folder.substr(folder.size() - 7), "-garden");
    EXPECT_TRUE(subscriber.waitFor(topic("timelapses"), [](const auto& m)
                                   { return m.payload.find("\"taken\":2") != std::string::npos; }));
    EXPECT_NE(subscriber.last(topic("timelapses"))->payload.find("\"name\":\"garden\""), std::string::npos);
    EXPECT_GE(pictures(dir / (folder + "/.pictures")).size(), 2u);
    EXPECT_FALSE(Poco::File(dir / ".pictures").exists());
    EXPECT_TRUE(command(subscriber, "timelapse/stop", "1")->getValue<bool>("ok"));
    EXPECT_FALSE(command(subscriber, "timelapse/stop", "1")->getValue<bool>("ok"));
    EXPECT_TRUE(subscriber.waitFor(topic("timelapses"), "[]"));

    // The motion watch switch.
    EXPECT_TRUE(command(subscriber, "motion", "ON")->getValue<bool>("changed"));
    EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "ON"));
    EXPECT_FALSE(command(subscriber, "motion", "maybe")->getValue<bool>("ok"));
    EXPECT_TRUE(command(subscriber, "motion", "OFF")->getValue<bool>("changed"));
    EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "OFF"));
    EXPECT_FALSE(command(subscriber, "nonsense", "")->getValue<bool>("ok"));

    program->write("quit\n");
    const auto result = program->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Retained for whoever looks later.
    Subscriber later(broker.port(), topic("availability"));
    EXPECT_TRUE(later.waitFor(topic("availability"), "offline"));
    EXPECT_EQ(result.err.find("Commands are off"), std::string::npos);
}

TEST(Mqtt, CommandsAreOffWithoutALoginAndTheLastWillSaysOfflineAfterAKill)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    auto program = startProgram(dir, settings(broker), TestSupport::plainPipeline("white", 160, 120));
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
    ASSERT_TRUE(subscriber.waitFor("homeassistant/sensor/board1/camera_state/config",
                                   [](const auto& m) { return !m.payload.empty(); }));
    // No switch or button is offered for commands that would be refused.
    for (const auto& message : subscriber.messages())
        EXPECT_TRUE(message.topic.find("/switch/") == std::string::npos || message.payload.empty())
            << message.topic;

    const Object::Ptr refused = command(subscriber, "picture", "PRESS");
    EXPECT_FALSE(refused->getValue<bool>("ok"));
    EXPECT_EQ(refused->getValue<std::string>("error"), "Commands are off (mqtt.commands = false)");
    EXPECT_TRUE(pictures(dir.path()).empty());

    program->signal(SIGKILL);
    program->wait();
    EXPECT_TRUE(subscriber.waitFor(topic("availability"), "offline"));
}

// The scene of the motion tests: still, then a small object crossing it,
// then still again.
TEST(Mqtt, AMotionEventIsOnThenOffWithItsPicture)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    Poco::File(dir / "frames").createDirectory();
    const cv::Mat scene = TestSupport::stillScene(1);
    cv::RNG rng(3);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 40; ++i)
        frames.push_back(TestSupport::noisyShot(scene, rng, 2));
    for (int x = 20; x < 270; x += 10)
        frames.push_back(TestSupport::noisyShot(scene, rng, 2, x));
    for (int i = 0; i < 400; ++i)
        frames.push_back(TestSupport::noisyShot(scene, rng, 2));
    const std::string camera = TestSupport::writeImageSequence(dir / "frames", frames);

    auto program = startProgram(dir,
                                settings(broker, "motion.path = events\nmotion.gap = 1\nmotion.pre = 0.4\n"
                                                 "motion.post = 0.4\n"),
                                camera, {"-m"});
    program->closeInput();
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("motion"), "ON")) << program->err();
    ASSERT_TRUE(subscriber.waitFor(topic("motion"), "OFF")) << program->err();
    ASSERT_TRUE(subscriber.waitFor(topic("motion/events"), "1")) << program->err();

    std::vector<std::string> kinds;
    Object::Ptr end;
    ASSERT_TRUE(subscriber.waitFor(topic("event"),
                                   [&](const auto& m)
                                   {
                                       const Object::Ptr event = parse(m.payload);
                                       kinds.push_back(event->getValue<std::string>("event"));
                                       if (kinds.back() == "motion-end")
                                           end = event;
                                       return kinds.back() == "motion-end";
                                   }));
    EXPECT_EQ(kinds, (std::vector<std::string>{"motion-start", "motion-end"}));
    EXPECT_GT(end->getValue<double>("largest"), 0);
    const std::string pictureUrl = end->getValue<std::string>("picture");
    ASSERT_EQ(pictureUrl.rfind("/motion/IMG_", 0), 0u) << pictureUrl;
    const std::string file = dir / "events/" + pictureUrl.substr(8);
    ASSERT_TRUE(Poco::File(file).exists()) << file;
    EXPECT_EQ(end->getValue<std::string>("clip").rfind("/motion/", 0), 0u);

    // The event's picture, as bytes a hub shows.
    ASSERT_TRUE(
        subscriber.waitFor(topic("motion/picture"), [](const auto& m) { return !m.payload.empty(); }));
    const std::string bytes = subscriber.last(topic("motion/picture"))->payload;
    EXPECT_EQ(bytes, TestSupport::readFile(file));
    const cv::Mat decoded =
        cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), cv::Size(320, 240));

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0);
}

TEST(Mqtt, ABrokerThatGoesAwayOrRefusesStopsNothing)
{
    ASSERT_TRUE(Broker::available());
    {
        Broker broker;
        TempDir dir;
        auto program = startProgram(dir, settings(broker), TestSupport::plainPipeline("white", 160, 120));
        {
            Subscriber subscriber(broker.port());
            ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
        }
        broker.stop();
        const double cpuBefore = cpuSeconds(program->pid());
        const auto downSince = std::chrono::steady_clock::now();
        ASSERT_TRUE(TestSupport::waitFor(
            [&] { return count(program->err(), "MQTT: connection to the broker lost") == 1; }))
            << program->err();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double down =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - downSince).count();
        // Waiting for the broker is no busy loop.
        EXPECT_LT(cpuSeconds(program->pid()) - cpuBefore, down / 2);

        // The program goes on working meanwhile.
        program->write("picture\n");
        EXPECT_TRUE(TestSupport::waitFor([&] { return pictures(dir.path()).size() == 1; })) << program->err();

        broker.start();
        Subscriber subscriber(broker.port());
        EXPECT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
        EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "OFF"));
        EXPECT_TRUE(subscriber.waitFor(topic("camera"), [](const auto&) { return true; }));
        // One line for the outage, however many attempts it took.
        EXPECT_EQ(count(program->err(), "MQTT: connection to the broker lost"), 1) << program->err();
        EXPECT_EQ(count(program->err(), "MQTT: cannot reach"), 0) << program->err();
        EXPECT_EQ(count(program->err(), "MQTT: connected to"), 2) << program->err();
        program->write("quit\n");
        EXPECT_EQ(program->wait().status, 0);
    }
    {
        const Broker::User owner{"owner", "right"};
        Broker broker(owner);
        TempDir dir;
        auto program = startProgram(dir, settings(broker, "mqtt.username = owner\nmqtt.password = wrong\n"),
                                    TestSupport::plainPipeline("white", 160, 120));
        ASSERT_TRUE(TestSupport::waitFor(
            [&] { return program->err().find("refused the connection") != std::string::npos; }))
            << program->err();
        // Several attempts (after 1, 2 and 4 s), one line.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        program->write("picture\n");
        EXPECT_TRUE(TestSupport::waitFor([&] { return pictures(dir.path()).size() == 1; })) << program->err();
        program->write("quit\n");
        const auto result = program->wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count(result.err, "MQTT: the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                                        " refused the connection: "),
                  1)
            << result.err;
        EXPECT_NE(result.err.find("not authorised; retrying"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("wrong"), std::string::npos)
            << "the password is never logged: " << result.err;
    }
}
