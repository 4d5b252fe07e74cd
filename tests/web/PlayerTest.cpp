/*
 * Follows one growing video over HTTP and compares what the program serves with the files in the
 * timelapse's folder. The test starts a timelapse, builds an address from the start of the video's
 * name, waits for a rename, then stops the timelapse. Only after that stop do name and frame count
 * hold still, so the checks of every frame, of the download and of the play stream come after it.
 * onlyVideo finds the video in the listing by polling.
 */
#include "tests/web/WebProgram.h"

#include "tests/support/Demux.h"
#include "tests/support/Http.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <algorithm>

using Poco::JSON::Object;
using TestSupport::httpRequest;

namespace
{
const std::string white = TestSupport::plainPipeline("white", 320, 240);

// Throws when text is not JSON or its top value is not an object, so a wrong reply ends the test
// here and not at a later lookup.
Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// Video names hold spaces, which cannot stand in a request line; nothing else is escaped.
std::string url(const std::string& name)
{
    return Poco::replace(name, " ", "%20");
}

// micros counts from the Unix epoch. %i prints milliseconds, so the last three digits are cut:
// 1234567 gives 1970-01-01T00:00:01.234Z.
std::string isoMicros(std::int64_t micros)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp(micros), "%Y-%m-%dT%H:%M:%S.%iZ");
}

// The one video listed, once there is one of at least frames frames.
Object::Ptr onlyVideo(std::uint16_t port, int frames)
{
    Object::Ptr video;
    // The result of the wait is not passed on: when time runs out the caller gets what the last
    // poll saw, null or a video with too few frames. With frames at 0, the first listing of
    // exactly one video is enough.
    TestSupport::waitFor(
        [&]
        {
            const auto list = json(httpRequest(port, "GET", "/api/videos").body)->getArray("videos");
            video = list->size() == 1 ? list->getObject(0) : nullptr;
            return video && video->getValue<int>("frames") >= frames;
        });
    return video;
}
} // namespace

// A timelapse that grows one video renames it at every period; its first
// stamp names it for good: frames, download and play through that address
// follow it across the renames, and each frame answers its picture's time.
TEST(Player, AGrowingVideoKeepsOneAddressAcrossItsRenames)
{
    WebProgram program(white, "timelapse.path = garden/");
    const std::uint16_t port = program.port();
    const auto started = httpRequest(
        port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
        R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 1000, "fps": 5, "videos": "latest"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string folder =
        program.dir() / ("garden/" + json(started.body)->getValue<std::string>("folder") + "/");

    const Object::Ptr first = onlyVideo(port, 2);
    ASSERT_TRUE(first) << program.process().err();
    const std::string name = first->getValue<std::string>("name");
    // The first 15 characters are the start stamp, in the form 20160102T030405, which a rename
    // keeps.
    const std::string stable = "/videos/" + name.substr(0, 15);
    EXPECT_EQ(first->getValue<std::string>("stableUrl"), stable);
    EXPECT_TRUE(first->getValue<bool>("recording"));
    EXPECT_EQ(program.status()->getArray("timelapses")->getObject(0)->getValue<std::string>("lastVideoUrl"),
              stable);
    EXPECT_EQ(httpRequest(port, "GET", stable + "/frames/0.jpg").status, 200);

    // A period later the video has a new name: the old one is gone, the
    // stable address answers.
    Object::Ptr renamed;
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            renamed = onlyVideo(port, 0);
            return renamed && renamed->getValue<std::string>("name") != name;
        }))
        << program.process().err();
    EXPECT_EQ(httpRequest(port, "GET", "/videos/" + url(name) + "/frames/0.jpg").status, 404);
    EXPECT_EQ(httpRequest(port, "GET", stable + "/frames/0.jpg").status, 200);
    // The count taken before the rename is one past the last index of that time: with 2 frames
    // there were 0 and 1, and 2 answers only if the video has grown.
    EXPECT_EQ(httpRequest(port, "GET",
                          stable + "/frames/" + std::to_string(first->getValue<int>("frames")) + ".jpg")
                  .status,
              200)
        << "a frame added since";

    ASSERT_EQ(httpRequest(port, "DELETE", "/api/timelapses/1", TestSupport::sameOriginJson(port)).status,
              200);
    const Object::Ptr last = onlyVideo(port, 0);
    ASSERT_TRUE(last);
    const std::string lastName = last->getValue<std::string>("name");
    EXPECT_EQ(lastName.substr(0, 15), name.substr(0, 15));
    EXPECT_FALSE(last->getValue<bool>("recording"));
    const auto one = json(httpRequest(port, "GET", "/api/videos/" + name.substr(0, 15)).body);
    EXPECT_EQ(one->getValue<std::string>("name"), lastName);
    const int frames = one->getValue<int>("frames");
    EXPECT_EQ(frames, last->getValue<int>("frames"));

    // Frame k is the k-th picture of the video's span, written at the start
    // or by a later append, and answers that picture's time.
    std::vector<std::string> pictures;
    // A video name is a stamp, three characters and a second stamp, so the end stamp begins at 18;
    // a picture's stamp begins at 4, behind IMG_. Stamps of one width compare as text in the order
    // of time, and both ends of the span count as inside.
    for (const std::string& picture : TestSupport::filesMatching(folder + ".pictures", "IMG_.*"))
        if (picture.substr(4, 15) >= lastName.substr(0, 15) &&
            picture.substr(4, 15) <= lastName.substr(18, 15))
            pictures.push_back(picture);
    std::sort(pictures.begin(), pictures.end());
    // A mismatch must stop the test here, because the loops below index pictures by frame number.
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frames));
    ASSERT_GT(frames, first->getValue<int>("frames"));
    for (int k = 0; k < frames; ++k)
    {
        const auto frame = httpRequest(port, "GET", stable + "/frames/" + std::to_string(k) + ".jpg");
        EXPECT_EQ(frame.body, TestSupport::readFile(folder + ".pictures/" + pictures[k])) << k;
        EXPECT_EQ(frame.headers.get("X-Frame-Time", ""),
                  isoMicros(TestSupport::pictureNameMicros(pictures[k])))
            << k;
    }
    // Frame numbers start at 0, so the count itself is the first number without a picture.
    EXPECT_EQ(httpRequest(port, "GET", stable + "/frames/" + std::to_string(frames) + ".jpg").status, 404);

    const auto download = httpRequest(port, "GET", stable);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, TestSupport::readFile(folder + lastName));
    EXPECT_EQ(download.headers.get("Content-Disposition", ""), "attachment; filename=\"" + lastName + "\"");
    TestSupport::MjpegClient play(port, "/play/" + name.substr(0, 15));
    EXPECT_EQ(play.status(), 200);
    for (int k = 0; k < frames; ++k)
    {
        const auto part = play.next();
        ASSERT_TRUE(part) << k;
        EXPECT_EQ(part->body, TestSupport::readFile(folder + ".pictures/" + pictures[k])) << k;
    }

    // A stamp that starts no video, or is no stamp, names nothing.
    for (const std::string& path : std::vector<std::string>{
             "/videos/20000101T000000/frames/0.jpg", "/videos/20000101T000000", "/api/videos/20000101T000000",
             "/videos/2016010/frames/0.jpg", "/videos/" + name.substr(0, 15) + "Z/frames/0.jpg"})
        EXPECT_EQ(httpRequest(port, "GET", path).status, 404) << path;
    // Only a video's own name deletes it.
    EXPECT_EQ(httpRequest(port, "DELETE", stable, TestSupport::sameOriginJson(port)).status, 404);
    EXPECT_EQ(program.quit().status, 0);
}
