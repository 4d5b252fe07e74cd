/*
 * Runs the whole program against a motion directory and checks from outside what its retention
 * sweep deletes and what a keep mark protects. An event is a clip plus a picture whose stamp falls
 * within the clip's span; one ten days old and one a day old are planted while the program runs
 * with a limit of five days. Results are read from the disk, the error output and the HTTP
 * replies. The sweep runs on its own schedule, so its effects are polled for. The old event must
 * be gone before the recent one is kept, because the listing is then read at index 0.
 */
#include "tests/web/WebProgram.h"

#include "media/MjpegAviWriter.h"
#include "tests/support/Pictures.h"

#include "tests/support/Http.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>

using Poco::JSON::Object;
using TestSupport::httpRequest;

namespace
{
// Counted back from one fixed moment, so that an event's clip and picture
// made a second apart under emulation still fall in one span.
std::string stampAgo(double days, int seconds = 0)
{
    // Static, so the first call fixes the moment and later calls share it: stampAgo(10, 5) is
    // exactly five seconds after stampAgo(10).
    static const Poco::Timestamp now;
    return Poco::DateTimeFormatter::format(now - static_cast<Poco::Timestamp::TimeDiff>(days * 86400e6) +
                                               Poco::Timespan(seconds, 0),
                                           "%Y%m%dT%H%M%S");
}

void plant(const std::string& path, std::size_t bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are on disk when this
    // returns.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A clip of two frames that the listings can read; its size.
std::uint64_t writeClip(const std::string& path)
{
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", TestSupport::testImage(64, 48, 1), jpeg);
    MjpegAviWriter writer(path, 5, 64, 48);
    writer.write(jpeg.data(), jpeg.size());
    writer.write(jpeg.data(), jpeg.size());
    // The file is finished before it is measured, so the size returned is the final one.
    writer.finish();
    return Poco::File(path).getSize();
}

Object::Ptr retentionOf(const WebProgram& program)
{
    // Asks for the status again on each call, which lets the waits below see it change.
    return program.status()->getObject("retention");
}
} // namespace

// The running program sweeps by the settings: old events go, clip and
// picture, a line each, and the status counts what went; an item kept from
// the page gets its marker, shows as kept, and counts as kept media.
TEST(Keep, TheProgramSweepsAndKeepsWhatThePageMarks)
{
    WebProgram program(TestSupport::plainPipeline("white", 320, 240),
                       "motion.path = events\nmotion.keep-days = 5\nstorage.sweep-seconds = 1");
    const std::uint16_t port = program.port();
    const std::string events = program.dir() / "events/";
    Poco::File(events).createDirectories();
    const std::string old = stampAgo(10);
    const std::string oldClip = old + " - " + stampAgo(10, 5) + ".avi";
    // Two seconds into the clip's five, so clip and picture count as one event.
    const std::string oldPicture = "IMG_" + stampAgo(10, 2) + "Z.jpg";
    const std::string recent = stampAgo(1);
    const std::string recentClip = recent + " - " + stampAgo(1, 5) + ".avi";
    const std::string recentPicture = "IMG_" + stampAgo(1, 2) + "Z.jpg";
    // The clip's real size plus the 1000 bytes of the picture planted next: what keptBytes must
    // reach later.
    const std::uint64_t recentBytes = writeClip(events + recentClip) + 1000;
    plant(events + recentPicture, 1000);
    plant(events + oldClip, 3000);
    plant(events + oldPicture, 1000);

    // Only the picture is waited for; the clip must already be gone by then.
    ASSERT_TRUE(TestSupport::waitFor([&] { return !Poco::File(events + oldPicture).exists(); }))
        << program.process().err();
    EXPECT_FALSE(Poco::File(events + oldClip).exists());
    const auto logged = [&](const std::string& line)
    { return TestSupport::waitFor([&] { return program.process().err().find(line) != std::string::npos; }); };
    EXPECT_TRUE(logged("Retention removed motion event events/" + oldClip + ", events/" + oldPicture +
                       " (3.9 KB freed): older than 5 days (motion.keep-days)"))
        << program.process().err();
    // 3000 bytes of clip and 1000 of picture make 4000, which the log shows as 3.9 KB (4000 /
    // 1024).
    ASSERT_TRUE(TestSupport::waitFor(
        [&] {
            return retentionOf(program)->getObject("motionEvents")->getValue<int>("removedLastDay") == 4000;
        }));
    EXPECT_TRUE(logged("Retention sweep: 1 item removed, 3.9 KB freed"));

    const auto keep = [&](const std::string& method, const std::string& name)
    {
        // Clip names hold spaces around the hyphen, which a request line cannot carry as they are.
        return httpRequest(port, method, "/api/motion/events/" + Poco::replace(name, " ", "%20") + "/keep",
                           TestSupport::sameOriginJson(port));
    };
    // A well-formed name with no such event, then an encoded slash leading out of the directory:
    // both are simply not found.
    EXPECT_EQ(keep("POST", "IMG_20160102T030405Z.jpg").status, 404);
    EXPECT_EQ(keep("POST", "..%2Fweb.properties").status, 404);
    // Naming the picture alone marks the clip as well.
    const auto kept = keep("POST", recentPicture);
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_TRUE(Poco::File(events + recentClip + ".keep").exists());
    EXPECT_TRUE(Poco::File(events + recentPicture + ".keep").exists());
    const auto listed = httpRequest(port, "GET", "/api/motion/events");
    const Object::Ptr event =
        Poco::JSON::Parser().parse(listed.body).extract<Object::Ptr>()->getArray("events")->getObject(0);
    EXPECT_TRUE(event->getObject("clip")->getValue<bool>("kept"));
    EXPECT_TRUE(TestSupport::waitFor(
        [&] { return retentionOf(program)->getValue<std::uint64_t>("keptBytes") == recentBytes; }))
        << program.status()->get("retention").toString();
    // Released through the clip this time, and the picture's marker goes too.
    EXPECT_EQ(keep("DELETE", recentClip).status, 200);
    EXPECT_FALSE(Poco::File(events + recentPicture + ".keep").exists());
    EXPECT_TRUE(TestSupport::waitFor([&] { return retentionOf(program)->getValue<int>("keptBytes") == 0; }));
    EXPECT_EQ(program.quit().status, 0);
}
