/*
 * Runs the real program as a child process against a local broker and checks, as a hub or another
 * client would, what it publishes and how it answers commands. Tests that start the program share
 * one path: settings() makes the properties text, startProgram() writes it into the test's
 * temporary directory and launches the binary with a camera, and a Subscriber then waits for
 * topics or sends commands through command(). The broker keeps retained messages and the
 * Subscriber a list of what it received, so a wait for something new takes the list's length
 * before acting and passes it on. One test starts no process and checks the id and URL encoders
 * directly. Waiting for a topic or log line before the next step keeps the order of events fixed.
 */
#include "mqtt/Bridge.h"
#include "tests/support/Broker.h"
#include "tests/support/Http.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using Poco::JSON::Object;
using TestSupport::Broker;
using TestSupport::ChildProcess;
using TestSupport::Subscriber;
using TestSupport::TempDir;

namespace
{
// The slash is part of what is tested: device ids escape it, so test/cam turns up as test_2fcam in
// the discovery topics expected below.
const std::string base = "test/cam";

std::string topic(const std::string& subtopic)
{
    return base + "/" + subtopic;
}

// Throws when the text is not JSON or its outermost value is not an object, so a payload such as
// the timelapse list "[]" has to be compared as text instead.
Object::Ptr parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// The settings for a program on the broker, plus the lines given.
std::string settings(const Broker& broker, const std::string& extra = "")
{
    // The extra lines go last and each needs its own newline. The client id board1 is relied on
    // elsewhere: one test looks for it in everything published, another connects under the same id
    // to end the program's session.
    return "mqtt.host = 127.0.0.1\nmqtt.port = " + std::to_string(broker.port()) + "\nmqtt.topic = " + base +
           "\nmqtt.client-id = board1\n" + extra;
}

// The file goes to dir and dir is also the child's working directory, so relative paths in the
// settings land there. web chooses between two binaries, options follow the -f argument, and the
// camera is handed over in the environment.
std::unique_ptr<ChildProcess> startProgram(const TempDir& dir, const std::string& properties,
                                           const std::string& camera,
                                           const std::vector<std::string>& options = {}, bool web = false)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child is started and reads it.
    std::ofstream(dir / "lumivex.properties") << properties;
    std::vector<std::string> args{web ? TestSupport::lumivexWithWeb() : TestSupport::lumivexBinary(), "-f",
                                  dir / "lumivex.properties"};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<ChildProcess>(
        args, dir.path(), std::map<std::string, std::optional<std::string>>{{"LUMIVEX_CAMERA", camera}});
}

int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Waits for the answer to the next command, sent under root, and returns
// it.
Object::Ptr command(Subscriber& subscriber, const std::string& name, const std::string& payload,
                    const std::string& root = base)
{
    // Taken before publishing, so that an earlier answer to the same command is not mistaken for
    // this one. Stopping timelapse 1 twice, for instance, gives two answers with the same command
    // name and different outcomes.
    const std::size_t before = subscriber.messages().size();
    subscriber.publish(root + "/set/" + name, payload);
    std::string answer;
    const bool answered = subscriber.waitFor(
        root + "/result",
        [&](const Subscriber::Message& message)
        {
            // Overwritten by each result looked at, including answers to other commands; when the
            // predicate returns true it holds the matching one.
            answer = message.payload;
            return parse(answer)->getValue<std::string>("command") == name;
        },
        std::chrono::seconds(60), before);
    // An ASSERT cannot be used in a function that returns a value. After a timeout the failure is
    // recorded and an empty object returned, on which the caller's getValue throws and so ends the
    // test.
    EXPECT_TRUE(answered) << name;
    return answered ? parse(answer) : Object::Ptr(new Object);
}

// CPU time the process has used, in seconds.
double cpuSeconds(int pid)
{
    // On Linux, fields 14 and 15 of this file are the user and system time in clock ticks. With
    // 100 ticks a second, 30 and 20 make 0.5 s. Fields are split at white space, so the count
    // holds for a process name without spaces; an unreadable file gives 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
} // namespace

// Follows one session from start to quit: discovery, state topics, a picture, a timelapse, the
// motion switch, and the offline state left at the end. Commands are turned on explicitly in the
// settings, since they are off without that line.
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
    const char* const entities[] = {
        "camera/test_2fcam/camera",       "binary_sensor/test_2fcam/motion",
        "switch/test_2fcam/motion_watch", "button/test_2fcam/picture",
        "sensor/test_2fcam/camera_state", "sensor/test_2fcam/motion_events",
        "sensor/test_2fcam/free_space",   "sensor/test_2fcam/motion_events_space"};
    // These waits come before the second client connects, so that by then the broker already holds
    // each configuration and can hand it over as a retained message.
    for (const char* entity : entities)
        ASSERT_TRUE(subscriber.waitFor("homeassistant/" + std::string(entity) + "/config",
                                       [](const auto& m) { return !m.payload.empty(); }))
            << entity;
    // A separate client is needed for the retain check: the broker sets the flag on stored
    // messages it gives to a new subscription, while a client already subscribed receives the same
    // message with the flag clear.
    Subscriber hub(broker.port());
    for (const char* entity : entities)
    {
        const std::string config = "homeassistant/" + std::string(entity) + "/config";
        ASSERT_TRUE(hub.waitFor(config, [](const auto& m) { return m.retained; })) << entity;
        const auto message = hub.last(config);
        const Object::Ptr json = parse(message->payload);
        EXPECT_EQ(json->getValue<std::string>("availability_topic"), topic("availability")) << entity;
        EXPECT_EQ(json->getObject("device")->getArray("identifiers")->getElement<std::string>(0),
                  "test_2fcam");
        // Home Assistant's entity id, given the way it reads it since 2025.10.
        const std::string component = std::string(entity).substr(0, std::string(entity).find('/'));
        // rfind from position 0 can match at the very start or not at all, so this is a prefix
        // test: for the free space sensor the id has to begin with "sensor.test_2fcam_".
        EXPECT_EQ(json->getValue<std::string>("default_entity_id").rfind(component + ".test_2fcam_", 0), 0u)
            << message->payload;
        EXPECT_FALSE(json->has("object_id")) << entity;
        // The setting was given without a slash at the end, yet the address is published with one.
        // The film test gives the slash and expects none doubled in its link.
        EXPECT_EQ(json->getObject("device")->getValue<std::string>("configuration_url"),
                  "http://cam.test:8080/");
    }
    EXPECT_EQ(parse(subscriber.last("homeassistant/binary_sensor/test_2fcam/motion/config")->payload)
                  ->getValue<std::string>("state_topic"),
              topic("motion"));
    // Home Assistant started again: everything once more.
    {
        // The hub already has a first copy of each configuration, so only messages from this index
        // on can show that they were sent again.
        const std::size_t before = hub.messages().size();
        hub.publish("homeassistant/status", "online");
        EXPECT_TRUE(hub.waitFor(
            "homeassistant/sensor/test_2fcam/free_space/config",
            [](const auto& m) { return !m.payload.empty(); }, std::chrono::seconds(60), before));
        // The state has to be repeated along with the configurations: this topic was also received
        // before the hub's announcement, hence the same starting index.
        EXPECT_TRUE(hub.waitFor(
            topic("motion/watch"), [](const auto&) { return true; }, std::chrono::seconds(60), before));
    }
    ASSERT_TRUE(subscriber.waitFor(topic("links"), [](const auto&) { return true; }));
    EXPECT_EQ(parse(subscriber.last(topic("links"))->payload)->getValue<std::string>("snapshot"),
              "http://cam.test:8080/snapshot.jpg");
    ASSERT_TRUE(subscriber.waitFor(topic("motion/watch"), "OFF"));
    ASSERT_TRUE(subscriber.waitFor(topic("timelapses"), "[]"));
    // The payload is a bare number without a unit; stoll throws if it does not begin with one.
    ASSERT_TRUE(
        subscriber.waitFor(topic("free-space"), [](const auto& m) { return std::stoll(m.payload) > 0; }));
    // Storage as the API's status gives it: each kind's space, and no upload
    // queue when nothing is copied.
    // Retained: a client that comes later is given it at once.
    ASSERT_TRUE(subscriber.waitFor(topic("storage"), [](const auto&) { return true; }));
    Subscriber newcomer(broker.port());
    ASSERT_TRUE(newcomer.waitFor(topic("storage"), [](const auto& m) { return m.retained; }));
    {
        const Object::Ptr storage = parse(newcomer.last(topic("storage"))->payload);
        for (const char* kind : {"motionEvents", "timelapsePictures", "timelapseFolders", "shots"})
            EXPECT_TRUE(storage->getObject("retention")->getObject(kind)->has("removedLastDay")) << kind;
        EXPECT_TRUE(storage->isNull("uploads"));
    }

    // A picture, taken as the page takes one.
    const Object::Ptr picture = command(subscriber, "picture", "PRESS");
    ASSERT_TRUE(picture->getValue<bool>("ok")) << program->err();
    const std::string name = picture->getValue<std::string>("name");
    EXPECT_EQ(picture->getValue<std::string>("url"), "http://cam.test:8080/pictures/" + name);
    // imread gives an empty image of size 0x0 for a missing or unreadable file, so comparing sizes
    // also proves that the picture named in the answer is on the disk.
    EXPECT_EQ(cv::imread(dir / name).size(), cv::Size(160, 120));

    // A timelapse: refused with the shell's words, then started, seen and
    // stopped.
    const Object::Ptr refused =
        command(subscriber, "timelapse/start",
                R"({"start": 0, "intervalSnap": 0, "intervalCreate": 1000, "fps": 5})");
    EXPECT_FALSE(refused->getValue<bool>("ok"));
    EXPECT_NE(refused->getValue<std::string>("error").find("intervalSnap"), std::string::npos)
        << refused->getValue<std::string>("error");
    // Even a payload that cannot be parsed must be answered under the command's name; otherwise
    // command() would wait its full 60 seconds and return an empty object.
    EXPECT_FALSE(command(subscriber, "timelapse/start", "not json")->getValue<bool>("ok"));
    // Differs from the accepted request below in having a number for videos, where that one has
    // the string "latest": a field of the wrong type refuses the whole command.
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
    // The time in the name cannot be foretold, so only the length and the ending are compared: 16
    // characters of time, such as 20160102T030405Z, and the 7 of "-garden" make 23.
    EXPECT_EQ(folder.size(), std::string("20160102T030405Z-garden").size()) << folder;
    EXPECT_EQ(folder.substr(folder.size() - 7), "-garden");
    EXPECT_TRUE(subscriber.waitFor(topic("timelapses"), [](const auto& m)
                                   { return m.payload.find("\"taken\":2") != std::string::npos; }));
    EXPECT_NE(subscriber.last(topic("timelapses"))->payload.find("\"name\":\"garden\""), std::string::npos);
    // At least two, not exactly two: with an interval of 300 ms more pictures may have been taken
    // between the message and this look at the folder.
    EXPECT_GE(TestSupport::picturesIn(dir / (folder + "/.pictures")).size(), 2u);
    EXPECT_FALSE(Poco::File(dir / ".pictures").exists());
    EXPECT_TRUE(command(subscriber, "timelapse/stop", "1")->getValue<bool>("ok"));
    // The number is no longer in use after the first stop, so the same command now has to be
    // refused rather than quietly accepted.
    EXPECT_FALSE(command(subscriber, "timelapse/stop", "1")->getValue<bool>("ok"));
    EXPECT_TRUE(subscriber.waitFor(topic("timelapses"), "[]"));

    // The motion watch switch.
    EXPECT_TRUE(command(subscriber, "motion", "ON")->getValue<bool>("changed"));
    EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "ON"));
    EXPECT_FALSE(command(subscriber, "motion", "maybe")->getValue<bool>("ok"));
    EXPECT_TRUE(command(subscriber, "motion", "OFF")->getValue<bool>("changed"));
    EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "OFF"));
    // A command name the program does not know gets an answer too, instead of silence.
    EXPECT_FALSE(command(subscriber, "nonsense", "")->getValue<bool>("ok"));

    program->write("quit\n");
    const auto result = program->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Retained for whoever looks later.
    Subscriber later(broker.port(), topic("availability"));
    // This client connects after the process has ended, so it can receive the word only if the
    // broker kept it as a retained message.
    EXPECT_TRUE(later.waitFor(topic("availability"), "offline"));
    EXPECT_EQ(result.err.find("Commands are off"), std::string::npos);
    // Whoever knows the client id can throw the program off the broker: it
    // is published nowhere.
    for (const auto& message : subscriber.messages())
        EXPECT_EQ((message.topic + message.payload).find("board1"), std::string::npos) << message.topic;
}

// The settings say nothing about commands here, which shows the default: a command is answered but
// refused. The loop accepts an empty payload on a switch topic because an empty retained message
// is how MQTT removes a stored one, so it offers nothing.
TEST(Mqtt, CommandsAreOffWithoutALoginAndTheLastWillSaysOfflineAfterAKill)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    auto program = startProgram(dir, settings(broker), TestSupport::plainPipeline("white", 160, 120));
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
    ASSERT_TRUE(subscriber.waitFor("homeassistant/sensor/test_2fcam/camera_state/config",
                                   [](const auto& m) { return !m.payload.empty(); }));
    // No switch or button is offered for commands that would be refused.
    for (const auto& message : subscriber.messages())
        EXPECT_TRUE(message.topic.find("/switch/") == std::string::npos || message.payload.empty())
            << message.topic;

    const Object::Ptr refused = command(subscriber, "picture", "PRESS");
    EXPECT_FALSE(refused->getValue<bool>("ok"));
    EXPECT_EQ(refused->getValue<std::string>("error"), "Commands are off (mqtt.commands = false)");
    // The refusal must come without side effects: no picture may have been written behind the
    // negative answer.
    EXPECT_TRUE(TestSupport::picturesIn(dir.path()).empty());

    // SIGKILL cannot be caught, so the process has no chance to publish anything. The offline
    // state seen afterwards therefore comes from the broker, which sends the last will the program
    // left with it when connecting.
    program->signal(SIGKILL);
    program->wait();
    EXPECT_TRUE(subscriber.waitFor(topic("availability"), "offline"));
}

namespace
{
// An image sequence in dir (made here): a still scene, a small object
// crossing it, then still again for stillAfter frames.
std::string crossingScene(const std::string& dir, int stillAfter)
{
    Poco::File(dir).createDirectory();
    const cv::Mat scene = TestSupport::stillScene(1);
    // The seed is fixed, so the noise is the same in every run and the motion detector gets
    // identical frames.
    cv::RNG rng(3);
    std::vector<cv::Mat> frames;
    // 40 still frames come first, then x runs from 20 to 260 in steps of 10, which makes 25 frames
    // with the object. With stillAfter at 400 the sequence has 465 frames, with 60 it has 125.
    for (int i = 0; i < 40; ++i)
        frames.push_back(TestSupport::noisyShot(scene, rng, 2));
    for (int x = 20; x < 270; x += 10)
        frames.push_back(TestSupport::noisyShot(scene, rng, 2, x));
    for (int i = 0; i < stillAfter; ++i)
        frames.push_back(TestSupport::noisyShot(scene, rng, 2));
    return TestSupport::writeImageSequence(dir, frames);
}
} // namespace

// The scene of the motion tests: still, then a small object crossing it,
// then still again.
TEST(Mqtt, AMotionEventIsOnThenOffWithItsPicture)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    // The long still tail leaves the event quiet frames in which to end; without them there would
    // be no motion-end to wait for.
    const std::string camera = crossingScene(dir / "frames", 400);

    // The port is picked before the start because it goes into both http.port and http.public-url.
    // The links in the events then lead to this very process and can be fetched.
    const std::uint16_t web = TestSupport::freePort();
    const std::string site = "http://127.0.0.1:" + std::to_string(web) + "/";
    auto program =
        startProgram(dir,
                     settings(broker, "motion.path = events\nmotion.gap = 1\nmotion.pre = 0.4\n"
                                      "motion.post = 0.4\nhttp.port = " +
                                          std::to_string(web) + "\nhttp.public-url = " + site + "\n"),
                     camera, {"-m"}, true);
    // Without an input the program cannot be told to quit by a typed line, so this run has to go
    // on alone and is ended by SIGTERM, which must also give status 0.
    program->closeInput();
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("motion"), "ON")) << program->err();
    ASSERT_TRUE(subscriber.waitFor(topic("motion"), "OFF")) << program->err();
    ASSERT_TRUE(subscriber.waitFor(topic("motion/events"), "1")) << program->err();

    // The predicate records each event it is shown and stops at motion-end, so kinds holds the
    // order of events. It has a side effect: a message offered twice would appear twice in the
    // vector and fail the comparison.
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
    ASSERT_EQ(pictureUrl.rfind(site + "motion/IMG_", 0), 0u) << pictureUrl;
    // The 7 is the length of "motion/", so what follows it is the file name. The / operator binds
    // before +, so dir / "events/" is made first and the name appended; events is the folder set
    // by motion.path.
    const std::string file = dir / "events/" + pictureUrl.substr(site.size() + 7);
    ASSERT_TRUE(Poco::File(file).exists()) << file;
    // The clip's name has spaces ("<first> - <last>.avi"): the URL carries
    // them encoded, and curl fetches it as it is.
    const std::string clipUrl = end->getValue<std::string>("clip");
    ASSERT_EQ(clipUrl.rfind(site + "motion/", 0), 0u) << clipUrl;
    EXPECT_EQ(clipUrl.find(' '), std::string::npos) << clipUrl;
    EXPECT_NE(clipUrl.find("%20-%20"), std::string::npos) << clipUrl;
    const std::string clipName = clipUrl.substr(site.size() + 7);
    for (const std::string& url : {pictureUrl, clipUrl})
    {
        // With -f curl ends with an error status on an HTTP error, so an error page cannot pass
        // for the file; -S keeps the reason visible in spite of -s.
        const auto fetched =
            ChildProcess({"/usr/bin/curl", "-sSf", "-o", dir / "fetched", url}, dir.path(), {}, true)
                .wait(std::chrono::seconds(60));
        ASSERT_EQ(fetched.status, 0) << url << ": " << fetched.err;
        // The picture's name needs no decoding. The clip's does: its %20 are turned back into
        // spaces to find the file on the disk that the download is compared with.
        const std::string name =
            url == pictureUrl ? file : dir / "events/" + Poco::replace(clipName, "%20", " ");
        EXPECT_EQ(TestSupport::readFile(dir / "fetched"), TestSupport::readFile(name)) << url;
    }

    // The event's picture, as bytes a hub shows.
    ASSERT_TRUE(
        subscriber.waitFor(topic("motion/picture"), [](const auto& m) { return !m.payload.empty(); }));
    const std::string bytes = subscriber.last(topic("motion/picture"))->payload;
    // The payload is the picture file byte for byte, without JSON or any text encoding around it;
    // decoding it below shows that those bytes are an image of the scene's size.
    EXPECT_EQ(bytes, TestSupport::readFile(file));
    const cv::Mat decoded =
        cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), cv::Size(320, 240));

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0);
}

// Two cases in turn: a broker that is stopped and started again, and one that refuses the login.
// In both the program has to keep taking pictures, log the trouble once and end with status 0.
TEST(Mqtt, ABrokerThatGoesAwayOrRefusesStopsNothing)
{
    ASSERT_TRUE(Broker::available());
    {
        Broker broker;
        TempDir dir;
        auto program = startProgram(dir, settings(broker), TestSupport::plainPipeline("white", 160, 120));
        {
            // The inner scope ends this client before the broker is stopped, so the program's own
            // connection is the one whose loss is looked at.
            Subscriber subscriber(broker.port());
            ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
        }
        broker.stop();
        // The baseline for the busy loop check. The allowance is half of the time elapsed, so
        // about 2.5 s of CPU for 5 s without a broker; a loop spinning on one core would use about
        // the whole 5 s. The rest of the program's work counts too, so the allowance is not near
        // zero.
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
        EXPECT_TRUE(TestSupport::waitFor([&] { return TestSupport::picturesIn(dir.path()).size() == 1; }))
            << program->err();

        // The program knows the port from its settings file, read at the start, so it can find the
        // broker again only at the same port.
        broker.start();
        Subscriber subscriber(broker.port());
        EXPECT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
        EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "OFF"));
        EXPECT_TRUE(subscriber.waitFor(topic("camera"), [](const auto&) { return true; }));
        // One line for the outage, however many attempts it took.
        EXPECT_EQ(count(program->err(), "MQTT: connection to the broker lost"), 1) << program->err();
        // The failed attempts during the outage must not be reported one by one; the two
        // connections counted next are the one at the start and the one after the restart.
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
        // By now the login has been refused more than once, and the shell command has to work all
        // the same.
        program->write("picture\n");
        EXPECT_TRUE(TestSupport::waitFor([&] { return TestSupport::picturesIn(dir.path()).size() == 1; }))
            << program->err();
        program->write("quit\n");
        const auto result = program->wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count(result.err, "MQTT: the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                                        " refused the connection: "),
                  1)
            << result.err;
        EXPECT_NE(result.err.find("Not authorized; retrying"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("wrong"), std::string::npos)
            << "the password is never logged: " << result.err;
    }
}

// Characters outside the plain set become an underscore and the two hex digits of the byte: a dot
// is 0x2e, so yard.cam gives yard_2ecam. The underscore is escaped itself, as _5f; left as it is,
// the names yard.cam and yard_2ecam would give the same id.
TEST(Mqtt, DeviceIdsEntityIdsAndUrls)
{
    // Ids that differ only in punctuation stay different devices.
    EXPECT_EQ(Mqtt::Bridge::nodeId("yard.cam"), "yard_2ecam");
    EXPECT_EQ(Mqtt::Bridge::nodeId("yard_cam"), "yard_5fcam");
    EXPECT_EQ(Mqtt::Bridge::nodeId("lumivex/Yard-1"), "lumivex_2fYard-1");
    // Escaping works byte by byte, so one accented letter of two UTF-8 bytes gives two escapes.
    // Letter case and the hyphen are kept, as the line above shows.
    EXPECT_EQ(Mqtt::Bridge::nodeId("caf\xc3\xa9"), "caf_c3_a9");
    // Entity ids are stricter than device ids: capitals become small, the hyphen turns into an
    // underscore, a run of underscores shrinks to one and the one at the end is dropped.
    EXPECT_EQ(Mqtt::Bridge::entityId("sensor_lumivex_2fYard-1__x_"), "sensor_lumivex_2fyard_1_x");
    EXPECT_EQ(Mqtt::Bridge::encodePath("/videos/20260101T010203 - 20260101T020304.avi"),
              "/videos/20260101T010203%20-%2020260101T020304.avi");
    // Left alone, # and ? would end the path within a URL, and a bare % would be read as the start
    // of an escape. The percent sign is therefore encoded as well, while the slashes stay.
    EXPECT_EQ(Mqtt::Bridge::encodePath("/motion/a#b?c%d"), "/motion/a%23b%3Fc%25d");
}

namespace
{
// A client that connects with the id given, which makes the broker end the
// session of whoever had it, and leaves again.
void takeOver(std::uint16_t port, const std::string& clientId)
{
    // The id must equal the mqtt.client-id of the running program, since a broker allows one
    // session per id and ends the older one.
    mosquitto* client = mosquitto_new(clientId.c_str(), true, nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(mosquitto_connect(client, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
    // This client has no thread of its own, so nothing is read or written outside these calls.
    // Five rounds wait up to 100 ms each, about half a second at most, for the connection to be
    // completed before it is given up again.
    for (int i = 0; i < 5; ++i)
        mosquitto_loop(client, 100, 1);
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
}

// The line of the log that holds needle, without its end.
std::string lineWith(const std::string& log, const std::string& needle)
{
    // For the log "ab\ncd\nef" and the needle "d", at is 4, the newline before it is at 2 and the
    // one after at 5, so two characters from 3 on are returned: "cd". The first line has no
    // newline before it and starts at 0; an unfinished last line runs to the end of the log.
    const std::size_t at = log.find(needle);
    if (at == std::string::npos)
        return "";
    const std::size_t start = log.rfind('\n', at);
    const std::size_t end = log.find('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      (end == std::string::npos ? log.size() : end) -
                          (start == std::string::npos ? 0 : start + 1));
}
} // namespace

// Sends commands that must not be carried out, or only in part, one kind after another: a retained
// one, oversized ones, a flood, and a repeat after the session was taken over. Commands are on
// here, so each has to be turned down for its own reason and not by the general switch.
TEST(Mqtt, HostileClientsRunNothingOrLittle)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    // A valid request, on purpose: if the retained copy were acted on, a timelapse would start and
    // show up in the log count at the end of the test.
    const std::string start = R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 60000, "fps": 5})";
    {
        // Left retained before the program starts, by anyone.
        Subscriber early(broker.port());
        // The last argument asks the broker to retain the message, so the program is handed it as
        // soon as it subscribes. Waiting for its return makes sure the broker has it before the
        // program starts.
        early.publish(topic("set/timelapse/start"), start, true);
        ASSERT_TRUE(early.waitFor(topic("set/timelapse/start"), start));
    }
    auto program = startProgram(dir, settings(broker, "mqtt.commands = true\n"),
                                TestSupport::plainPipeline("white", 160, 120));
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            return program->err().find("MQTT: ignored a retained command on " +
                                       topic("set/timelapse/start")) != std::string::npos;
        }))
        << program->err();

    // Too large, with a newline that would forge a line of the log; and far
    // too large, which the broker never hands over (the program asked for
    // packets of 64 KB at most).
    subscriber.publish(topic("set/timelapse/start"),
                       "{}\n2026-01-01 00:00:00 forged line" + std::string(5000, 'a'));
    // 1 << 20 is 1 MiB, far beyond the 64 KB limit, so this one leaves no line in the log.
    // Together with the 8000 bytes sent next, that makes three oversized commands but two ignored
    // ones to count.
    subscriber.publish(topic("set/timelapse/start"), std::string(1 << 20, 'b'));
    subscriber.publish(topic("set/motion"), std::string(8000, 'c'));
    ASSERT_TRUE(
        TestSupport::waitFor([&] { return count(program->err(), "MQTT: ignored a command of ") == 2; }))
        << program->err().substr(0, 2000);
    // The first payload has 34 characters before the 5000 letters, 5034 in all, so "of 5" picks
    // its line and not the one about the 8000 bytes.
    const std::string line = lineWith(program->err(), "MQTT: ignored a command of 5");
    // The payload alone is over 5000 characters long, so a line under 400 can quote no more than a
    // short piece of it. In that piece the newline appears as the four characters \x0a, which
    // keeps the entry on one line.
    EXPECT_LT(line.size(), 400u) << line;
    EXPECT_NE(line.find("\\x0a2026-01-01"), std::string::npos) << line;
    EXPECT_EQ(program->err().find("\n2026-01-01 00:00:00 forged"), std::string::npos);
    EXPECT_EQ(
        program->err().find("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"),
        std::string::npos);

    // A flood of pictures: the owner's command behind them waits for a
    // picture or two, not a hundred, and the flood takes a few pictures.
    for (int i = 0; i < 100; ++i)
        subscriber.publish(topic("set/picture"), "PRESS");
    EXPECT_TRUE(command(subscriber, "motion", "ON")->getValue<bool>("ok"));
    // Looked at as soon as the answer is in: of the 100 requests at most 3 may have become files.
    // The wait that follows makes sure the flood was not dropped entirely, and the later limit of
    // 4 leaves room for one more picture during the second command.
    EXPECT_LE(TestSupport::picturesIn(dir.path()).size(), 3u);
    ASSERT_TRUE(TestSupport::waitFor([&] { return !TestSupport::picturesIn(dir.path()).empty(); }));
    EXPECT_TRUE(command(subscriber, "motion", "OFF")->getValue<bool>("ok"));
    EXPECT_LE(TestSupport::picturesIn(dir.path()).size(), 4u);
    EXPECT_LE(count(program->err(), "MQTT: commands come faster than they run"), 1u)
        << "said once, not once a round";

    // Another client takes the client id over: logged as such, the program
    // comes back, and nothing is carried out again.
    const std::size_t before = subscriber.messages().size();
    // The count of messages is taken just before this, because an online from the first session is
    // already in the list and would satisfy the wait below at once.
    takeOver(broker.port(), "board1");
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        { return program->err().find("another client connected with our client id") != std::string::npos; }))
        << program->err();
    EXPECT_TRUE(subscriber.waitFor(
        topic("availability"), [](const auto& m) { return m.payload == "online"; }, std::chrono::seconds(60),
        before))
        << program->err();
    // The retained command comes again with the new session, and is
    // ignored again.
    EXPECT_TRUE(
        TestSupport::waitFor([&] { return count(program->err(), "MQTT: ignored a retained command") == 2; }))
        << program->err();
    program->write("quit\n");
    const auto result = program->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Counted over the whole log after the end, so it covers the retained start command on both
    // connections as well as the oversized ones.
    EXPECT_EQ(count(result.err, "Timelapse started"), 0) << result.err;
}

// Uses the three ways to start a timelapse, MQTT, the HTTP API and the typed command, against one
// limit of 3. Each has to be refused with the same words once the limit is reached.
TEST(Mqtt, RunningTimelapsesAreBoundedForEveryFrontEndAndTheirStateIsQuiet)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    const std::uint16_t web = TestSupport::freePort();
    auto program =
        startProgram(dir,
                     settings(broker, "mqtt.commands = true\ntimelapse.max-running = 3\nhttp.port = " +
                                          std::to_string(web) + "\n"),
                     TestSupport::plainPipeline("white", 160, 120), {}, true);
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
    const std::string body = R"({"start": 0, "intervalSnap": 5000, "intervalCreate": 3600000, "fps": 5})";
    ASSERT_TRUE(command(subscriber, "timelapse/start", body)->getValue<bool>("ok")) << program->err();

    // Starts from the API at once: two more run, every other one is refused.
    const std::string refusal =
        "No more timelapses: 3 run already, as many as timelapse.max-running allows; stop one first";
    // Sized before the threads start and not changed while they run, so the references stay valid
    // and each thread writes an element of its own without a lock.
    std::vector<TestSupport::HttpReply> replies(8);
    {
        std::vector<std::thread> clients;
        // The lambda's capture of reply refers to the vector's element and not to something local
        // to one turn of the loop, so it is still good when the thread runs later.
        for (TestSupport::HttpReply& reply : replies)
            clients.emplace_back(
                [&]
                {
                    reply = TestSupport::httpRequest(web, "POST", "/api/timelapses",
                                                     TestSupport::sameOriginJson(web), body);
                });
        // All threads must be joined before the replies are read, and before the vector goes out
        // of scope: destroying a thread that was not joined ends the process.
        for (std::thread& client : clients)
            client.join();
    }
    int created = 0;
    for (const TestSupport::HttpReply& reply : replies)
    {
        if (reply.status == 201)
            ++created;
        else
        {
            EXPECT_EQ(reply.status, 429) << reply.body;
            EXPECT_EQ(parse(reply.body)->getValue<std::string>("error"), refusal) << reply.body;
        }
    }
    // One was started over MQTT, so two places were left for eight simultaneous requests. Exactly
    // two 201 replies show that checking the limit and taking a place are not split apart; the
    // other six have to be 429.
    EXPECT_EQ(created, 2);
    const Object::Ptr second = command(subscriber, "timelapse/start", body);
    EXPECT_FALSE(second->getValue<bool>("ok"));
    EXPECT_EQ(second->getValue<std::string>("error"), refusal);
    // The typed form has the same four values as the JSON body: start 0, a picture every 5000 ms,
    // a video every 3600000 ms, 5 frames a second.
    program->write("timelapse 0 5000 3600000 5\n");
    EXPECT_TRUE(TestSupport::waitFor([&] { return program->err().find(refusal) != std::string::npos; }))
        << program->err();

    // Their state while they run: sent when what it shows changes (a picture
    // every 5 s from each), not at every byte of free space.
    const std::size_t before = subscriber.messages(topic("timelapses")).size();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const std::size_t sent = subscriber.messages(topic("timelapses")).size() - before;
    // In 12 s a timelapse with a 5 s interval takes two or three pictures, so three of them make
    // at most 9 changes, and 12 leaves a little room. Free space is part of the payload, as
    // checked next, but must not cause messages by itself.
    EXPECT_LE(sent, 12u);
    EXPECT_NE(subscriber.last(topic("timelapses"))->payload.find("\"freeSpace\""), std::string::npos);

    program->write("quit\n");
    EXPECT_EQ(program->wait().status, 0);
    // No folder was left for the refused ones.
    EXPECT_EQ(TestSupport::filesMatching(dir.path(), R"(\d{8}T\d{6}Z.*)").size(), 3u);
}

// The broker outlives two runs of the program in the same directory. The first offers its
// configurations and clears an older one; the second, with discovery off, has to clear those of
// the first, while another device's stay where they are.
TEST(Mqtt, DiscoveryOffTakesBackWhatAnEarlierStartOffered)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    const std::string config = "homeassistant/sensor/test_2fcam/free_space/config";
    // What an earlier version retained under the device id it made of the
    // client id, and another board's configuration beside it.
    const std::string legacy = "homeassistant/sensor/board1/free_space/config";
    const std::string other = "homeassistant/sensor/board2/free_space/config";
    {
        Subscriber publisher(broker.port());
        // Retained, like a real configuration, so that it is still at the broker when the program
        // connects later.
        publisher.publish(legacy, R"({"name": "Free space"})", true);
        publisher.publish(other, R"({"name": "Free space"})", true);
        ASSERT_TRUE(publisher.waitFor(other, [](const auto& m) { return !m.payload.empty(); }));
    }
    {
        auto program = startProgram(dir, settings(broker), TestSupport::plainPipeline("white", 160, 120));
        Subscriber subscriber(broker.port());
        ASSERT_TRUE(subscriber.waitFor(config, [](const auto& m) { return !m.payload.empty(); }))
            << program->err();
        // An empty payload on a configuration topic stands for its removal: for MQTT an empty
        // retained message deletes the stored one, and Home Assistant then drops the entity.
        ASSERT_TRUE(subscriber.waitFor(legacy, [](const auto& m) { return m.payload.empty(); }))
            << program->err();
        EXPECT_TRUE(TestSupport::waitFor(
            [&] {
                return program->err().find("MQTT: took back the Home Assistant configurations") !=
                       std::string::npos;
            }))
            << program->err();
        program->write("quit\n");
        EXPECT_EQ(program->wait().status, 0);
    }
    // Writes the properties file anew over that of the first run. Only the discovery setting
    // differs, so whatever disappears from the broker is due to it.
    auto program = startProgram(dir, settings(broker, "mqtt.discovery = false\n"),
                                TestSupport::plainPipeline("white", 160, 120));
    {
        Subscriber subscriber(broker.port());
        ASSERT_TRUE(subscriber.waitFor(config, [](const auto& m) { return m.payload.empty(); }))
            << program->err();
    }
    // A hub that looks now finds no configuration retained.
    Subscriber all(broker.port());
    ASSERT_TRUE(all.waitFor(topic("availability"), "online"));
    // A message passes if its topic is not under homeassistant/, if its payload is empty, or if it
    // is the other board's configuration. A filled one on a remaining discovery topic fails.
    for (const auto& message : all.messages())
        EXPECT_TRUE(message.topic.rfind("homeassistant/", 0) != 0 || message.payload.empty() ||
                    message.topic == other)
            << message.topic;
    EXPECT_FALSE(all.messages(other).empty()) << "another board's configuration stays";
    program->write("quit\n");
    EXPECT_EQ(program->wait().status, 0);
}

namespace
{
// openssl, run in dir; fails the test when it fails.
void openssl(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/openssl");
    const auto result = ChildProcess(args, dir.path(), {}, true).wait(std::chrono::seconds(120));
    // A failed ASSERT leaves only this function, not the test, so the calls from the test are
    // wrapped in ASSERT_NO_FATAL_FAILURE to stop there.
    ASSERT_EQ(result.status, 0) << result.err;
}

// A certificate authority name.pem (and name.key).
void makeAuthority(const TempDir& dir, const std::string& name)
{
    // With -x509 the result is a self-signed certificate instead of a request, and -nodes leaves
    // the key unencrypted, so that openssl does not stop to ask for a passphrase.
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", name + ".key", "-out", name + ".pem", "-subj", "/CN=" + name, "-days", "2"});
}

// A broker's certificate name.pem (and name.key) for the subject's
// alternative name given, signed by the authority.
void makeServer(const TempDir& dir, const std::string& name, const std::string& authority,
                const std::string& altName)
{
    // Makes the key and a signing request. The common name is the same for every server; what
    // tells them apart is the alternative name, added when the request is signed.
    openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  name + ".key", "-out", name + ".csr", "-subj", "/CN=broker"});
    // The file is closed at the end of the statement, before the next openssl call reads it as the
    // extensions of the certificate.
    std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << altName << "\n";
    openssl(dir,
            {"x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
             "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}
} // namespace

// Runs the same start against a fresh broker for each case, changing one thing at a time, and
// looks for the reason in the log. A connection that cannot be made must not keep the program from
// ending with status 0.
TEST(Mqtt, TlsFailuresSayWhy)
{
    ASSERT_TRUE(Broker::available());
    TempDir certs;
    ASSERT_NO_FATAL_FAILURE(makeAuthority(certs, "ours"));
    ASSERT_NO_FATAL_FAILURE(makeAuthority(certs, "theirs"));
    ASSERT_NO_FATAL_FAILURE(makeServer(certs, "right", "ours", "IP:127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(makeServer(certs, "elsewhere", "ours", "DNS:elsewhere.example"));
    struct Case
    {
        // The authority the program is told to trust through mqtt.ca-file.
        const char* authority;
        // The certificate and key the broker presents.
        const char* server;
        // Text that must turn up in the log, for the good connection as well as for the refused
        // ones.
        const char* said;
    };
    // First everything fits. Then the certificate is signed by ours while the program trusts
    // theirs. Last the signature is good, but the certificate names elsewhere.example while the
    // program connects to 127.0.0.1.
    const Case cases[] = {
        {"ours", "right", "MQTT: connected to 127.0.0.1"},
        {"theirs", "right",
         "TLS: the broker's certificate is refused: unable to get local issuer certificate"},
        {"ours", "elsewhere",
         "TLS: the broker's certificate is refused: hostname mismatch (it is not made out to 127.0.0.1)"},
    };
    for (const Case& test : cases)
    {
        Broker broker(std::nullopt, Broker::Tls{certs / (std::string(test.server) + ".pem"),
                                                certs / (std::string(test.server) + ".key")});
        TempDir dir;
        auto program =
            startProgram(dir,
                         settings(broker, "mqtt.tls = true\nmqtt.ca-file = " +
                                              certs / (std::string(test.authority) + ".pem") + "\n"),
                         TestSupport::plainPipeline("white", 160, 120));
        // An EXPECT, so that a missing message in one case still lets the program be ended
        // properly and the remaining cases run.
        EXPECT_TRUE(TestSupport::waitFor([&] { return program->err().find(test.said) != std::string::npos; }))
            << test.said << ": " << program->err();
        program->write("quit\n");
        EXPECT_EQ(program->wait().status, 0);
    }
}

// A film asked for by command: the result names it, and events follow it
// to its end, with the film's address.
TEST(Mqtt, AFilmIsAskedForAndFollowedByItsEvents)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    // Twenty pictures one second apart, named 20160102T030410Z to 20160102T030429Z. Starting at 10
    // keeps the seconds at two digits, and the colour values stay within 0 to 255: at i = 19 they
    // are 190, 100 and 10.
    for (int i = 0; i < 20; ++i)
        cv::imwrite(dir / (".pictures/IMG_20160102T0304" + std::to_string(10 + i) + "Z.jpg"),
                    cv::Mat(120, 160, CV_8UC3, cv::Scalar(10 * i, 100, 200 - 10 * i)));
    auto program =
        startProgram(dir, settings(broker, "mqtt.commands = true\nhttp.public-url = http://cam.local/\n"),
                     TestSupport::plainPipeline("white", 160, 120));
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();

    const Object::Ptr refused = command(subscriber, "render", R"({"day": "20160103"})");
    EXPECT_FALSE(refused->getValue<bool>("ok"));
    EXPECT_EQ(refused->getValue<std::string>("error"),
              "No picture in the span: .pictures/ from 20160103T000000 to "
              "20160103T235959");
    // The value has to be a number; text in its place is refused and still answered.
    EXPECT_FALSE(command(subscriber, "render", R"({"seconds": "long"})")->getValue<bool>("ok"));

    // The folder "." is the program's own directory, whose .pictures was filled above. Every
    // second one of 20 pictures makes the 10 frames expected at the end.
    const Object::Ptr asked =
        command(subscriber, "render", R"({"folder": ".", "day": "20160102", "every": 2})");
    ASSERT_TRUE(asked->getValue<bool>("ok")) << program->err();
    EXPECT_EQ(asked->getValue<std::string>("name"), "20160102.mp4");
    const std::uint64_t id = asked->getValue<std::uint64_t>("id");
    std::string done;
    // Several render events arrive for one film, so the kind, the id and the state must all match.
    // The kind is tested first because getValue throws on a missing field, and the other checks
    // are then reached for render events alone.
    ASSERT_TRUE(subscriber.waitFor(topic("event"),
                                   [&](const Subscriber::Message& message)
                                   {
                                       const Object::Ptr told = parse(message.payload);
                                       if (told->getValue<std::string>("event") != "render" ||
                                           told->getValue<std::uint64_t>("id") != id ||
                                           told->getValue<std::string>("state") != "done")
                                           return false;
                                       done = message.payload;
                                       return true;
                                   }))
        << program->err();
    const Object::Ptr told = parse(done);
    EXPECT_EQ(told->getValue<int>("framesDone"), 10);
    EXPECT_EQ(told->getValue<std::string>("url"),
              "http://cam.local/renders/" + std::to_string(id) + "/20160102.mp4");
    // A few events a film, not one a frame.
    int events = 0;
    // The comparison gives 0 or 1, so the sum is the number of messages about films, whatever
    // their id or state.
    for (const Subscriber::Message& message : subscriber.messages(topic("event")))
        events += message.payload.find("\"render\"") != std::string::npos;
    EXPECT_LE(events, 12);
    EXPECT_TRUE(Poco::File(dir / "20160102.mp4").exists());
    program->write("quit\n");
    EXPECT_EQ(program->wait().status, 0);
}

// Three cameras on one connection: a door with a test pattern, a garden with motion and a shed
// that cannot be opened. Checks first the devices offered, then that commands and events for one
// camera leave the others alone, and last the offline state of all of them.
TEST(Mqtt, EachOfSeveralCamerasIsADeviceWithItsOwnTopicsAvailabilityAndCommands)
{
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    // The garden's scene: still, then a small object crossing it, then
    // still again, and larger than the door's test pattern. The shed's
    // camera is not there, and its watch asks for it.
    const std::string garden = crossingScene(dir / "frames", 60);
    auto program =
        startProgram(dir,
                     settings(broker, "mqtt.commands = true\nhttp.public-url = http://cam.test:8080/\n"
                                      "cameras = door, garden, shed\n"
                                      "motion.gap = 1\nmotion.pre = 0.4\nmotion.post = 0.4\n"
                                      "camera.door.source = " +
                                          TestSupport::plainPipeline("white", 160, 120) +
                                          "\ncamera.garden.source = " + garden +
                                          "\ncamera.shed.source = missing.avi\nmotion.shed.enable = true\n"),
                     "");
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitFor(topic("availability"), "online")) << program->err();
    EXPECT_TRUE(subscriber.waitFor(topic("door/availability"), "online"));
    EXPECT_TRUE(subscriber.waitFor(topic("garden/availability"), "online"));
    // A lost camera is unavailable; the board and the others are not.
    EXPECT_TRUE(subscriber.waitFor(topic("shed/availability"), "offline")) << program->err();
    EXPECT_EQ(parse(subscriber.last(topic("shed/camera"))->payload)->getValue<std::string>("state"), "lost");
    EXPECT_EQ(subscriber.last(topic("availability"))->payload, "online");

    // One device a camera; the first keeps the device of a single camera.
    const std::map<std::string, std::string> nodes{
        {"door", "test_2fcam"}, {"garden", "test_2fcam_2fgarden"}, {"shed", "test_2fcam_2fshed"}};
    const char* const entities[] = {"camera/camera",     "binary_sensor/motion",      "switch/motion_watch",
                                    "button/picture",    "sensor/camera_state",       "sensor/motion_events",
                                    "sensor/free_space", "sensor/motion_events_space"};
    // A set drops duplicates, so its size at the end shows whether any id was used twice: 3
    // cameras with 8 entities each must give 24.
    std::set<std::string> uniqueIds;
    for (const auto& [name, node] : nodes)
        for (const std::string entity : entities)
        {
            // For "sensor/free_space" and the garden, component is "sensor" and the rest from its
            // length on is "/free_space", which gives
            // homeassistant/sensor/test_2fcam_2fgarden/free_space/config.
            const std::string component = entity.substr(0, entity.find('/'));
            const std::string config =
                "homeassistant/" + component + "/" + node + entity.substr(component.size()) + "/config";
            ASSERT_TRUE(subscriber.waitFor(config, [](const auto& m) { return !m.payload.empty(); }))
                << config;
            const Object::Ptr json = parse(subscriber.last(config)->payload);
            uniqueIds.insert(json->getValue<std::string>("unique_id"));
            EXPECT_EQ(json->getObject("device")->getArray("identifiers")->getElement<std::string>(0), node);
            EXPECT_EQ(json->getObject("device")->getValue<std::string>("name"), "Lumivex " + topic(name));
            // The key depends on the kind of entity: sensors and the switch have state_topic, the
            // camera has topic, and a button has no state at all, which leaves command_topic.
            // Whichever is there has to lie under the camera's own prefix.
            const std::string stateTopic =
                json->has("state_topic") ? json->getValue<std::string>("state_topic")
                : json->has("topic")     ? json->getValue<std::string>("topic")
                                         : json->getValue<std::string>("command_topic");
            EXPECT_EQ(stateTopic.rfind(topic(name + "/"), 0), 0u) << config << ": " << stateTopic;
            // The camera's state stays available to say it is lost.
            if (entity == "sensor/camera_state")
            {
                EXPECT_EQ(json->getValue<std::string>("availability_topic"), topic("availability"));
                continue;
            }
            // With "all" an entity counts as available only while both topics say online: the
            // board's, listed first, and the camera's own. So a lost camera greys out its own
            // entities and a stopped program those of all cameras.
            EXPECT_EQ(json->getValue<std::string>("availability_mode"), "all") << config;
            const auto availability = json->getArray("availability");
            ASSERT_TRUE(availability) << config;
            ASSERT_EQ(availability->size(), 2u);
            EXPECT_EQ(availability->getObject(0)->getValue<std::string>("topic"), topic("availability"));
            EXPECT_EQ(availability->getObject(1)->getValue<std::string>("topic"),
                      topic(name + "/availability"));
        }
    EXPECT_EQ(uniqueIds.size(), nodes.size() * std::size(entities));

    // Commands on the second camera's topics act on it alone, and its
    // events come under its topics.
    EXPECT_TRUE(command(subscriber, "motion", "ON", topic("garden"))->getValue<bool>("changed"));
    EXPECT_TRUE(subscriber.waitFor(topic("garden/motion/watch"), "ON"));
    const Object::Ptr picture = command(subscriber, "picture", "PRESS", topic("garden"));
    ASSERT_TRUE(picture->getValue<bool>("ok")) << program->err();
    const std::string name = picture->getValue<std::string>("name");
    EXPECT_EQ(picture->getValue<std::string>("url"), "http://cam.test:8080/cameras/garden/pictures/" + name);
    // The garden's frames are larger than the door's 160x120, so a picture taken from the wrong
    // camera would fail on its size.
    EXPECT_EQ(cv::imread(dir / ("garden/" + name)).size(), TestSupport::stillScene(1).size());
    EXPECT_TRUE(TestSupport::picturesIn(dir / "door").empty());
    EXPECT_TRUE(TestSupport::picturesIn(dir.path()).empty());

    ASSERT_TRUE(subscriber.waitFor(topic("garden/motion/events"), "1")) << program->err();
    Object::Ptr end;
    // end is replaced by each event looked at, so after a successful wait it holds the motion-end
    // and not the start before it.
    ASSERT_TRUE(subscriber.waitFor(topic("garden/event"),
                                   [&](const auto& m)
                                   {
                                       end = parse(m.payload);
                                       return end->getValue<std::string>("event") == "motion-end";
                                   }));
    const std::string pictureUrl = end->getValue<std::string>("picture");
    const std::string site = "http://cam.test:8080/cameras/garden/motion/";
    ASSERT_EQ(pictureUrl.rfind(site, 0), 0u) << pictureUrl;
    // No motion.path is set here, so the files lie under motion/ with a folder for the camera,
    // while the URL has the camera's name before motion/.
    const std::string file = dir / ("motion/garden/" + pictureUrl.substr(site.size()));
    ASSERT_TRUE(
        subscriber.waitFor(topic("garden/motion/picture"), [](const auto& m) { return !m.payload.empty(); }));
    EXPECT_EQ(subscriber.last(topic("garden/motion/picture"))->payload, TestSupport::readFile(file));
    for (const std::string& watch :
         {topic("motion/watch"), topic("door/motion/watch"), topic("motion"), topic("door/motion")})
        for (const auto& message : subscriber.messages(watch))
            EXPECT_EQ(message.payload, "OFF") << watch;
    for (const std::string& events : {topic("event"), topic("door/event")})
        EXPECT_TRUE(subscriber.messages(events).empty()) << events;

    // The first camera's topics of a single camera are the first camera's
    // still, answered there.
    EXPECT_TRUE(command(subscriber, "motion", "ON")->getValue<bool>("changed"));
    EXPECT_TRUE(subscriber.waitFor(topic("door/motion/watch"), "ON"));
    EXPECT_TRUE(subscriber.waitFor(topic("motion/watch"), "ON"));
    EXPECT_EQ(subscriber.last(topic("garden/motion/watch"))->payload, "ON");

    // Unattended (the shed's watch): it runs until told to stop.
    program->signal(SIGTERM);
    const auto result = program->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // Connects after the end of the program, so what it receives was retained: each camera's topic
    // has to say offline as well as the board's.
    Subscriber later(broker.port());
    for (const std::string camera : {"door", "garden", "shed"})
        EXPECT_TRUE(later.waitFor(topic(camera + "/availability"), "offline")) << camera;
    EXPECT_TRUE(later.waitFor(topic("availability"), "offline"));
}

// Below the root, set/ is where the first camera takes its commands: the state of a camera with
// that name would share test/cam/set/motion with the command that switches the motion watch. The
// program has to end by itself with an error, before any quit is sent.
TEST(Mqtt, ACameraNamedSetIsRefused)
{
    // Its topics would be the first camera's commands.
    ASSERT_TRUE(Broker::available());
    Broker broker;
    TempDir dir;
    auto program = startProgram(dir, settings(broker, "cameras = door, set\n"),
                                TestSupport::plainPipeline("white", 160, 120));
    program->closeInput();
    const auto result = program->wait();
    EXPECT_EQ(result.status, 78) << result.err;
    EXPECT_NE(result.err.find("a camera cannot be named set under MQTT"), std::string::npos) << result.err;
}
