/*
 * Checks how the program lists, serves, scales and deletes pictures, videos and motion clips by
 * day. Most tests start a WebProgram, write files with 2016 names into its folder, and compare the
 * HTTP replies and the files left on disk with what those names imply. The thumbnail test calls
 * Web::Thumbnails directly, and two tests also run a real timelapse. The time in a file's name, in
 * UTC, decides its day and its place in a list, so the fixtures need no particular modification
 * times. Files must be complete on disk before the request that looks for them, and requests that
 * change something carry same-origin JSON headers.
 */
#include "tests/web/WebProgram.h"

#include "media/MjpegAviWriter.h"
#include "media/OdmlAvi.h"
#include "tests/support/Http.h"
#include "tests/support/Pictures.h"
#include "tests/support/Sources.h"
#include "web/Thumbnails.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

using Poco::JSON::Object;
using TestSupport::httpRequest;
using TestSupport::TempDir;

namespace
{
// The camera source of each program started here, asked for at 320x240. Timelapse pictures come
// from it, while many of the pictures written by hand are 640x480.
const std::string white = TestSupport::plainPipeline("white", 320, 240);

Object::Ptr json(const std::string& text)
{
    // Throws if the text is not JSON or its top level is not an object, so an unexpected reply
    // ends the test here instead of giving a null object.
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// The same size and seed stand for the same picture, and different seeds let a test tell by its
// bytes which picture came back.
std::string jpeg(int width, int height, int seed)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", TestSupport::testImage(width, height, seed), bytes);
    return std::string(bytes.begin(), bytes.end());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // request on the next line sees the whole file. An existing file is replaced; a missing folder
    // is not made.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string url(const std::string& name)
{
    // Video and clip names have spaces around their dash, and a raw space would end the target in
    // the HTTP request line. Nothing else in these names needs escaping.
    return Poco::replace(name, " ", "%20");
}

// Keeps the order of the reply, so comparing the result with a list checks the sorting as well as
// the content.
std::vector<std::string> names(const Object::Ptr& page, const std::string& key)
{
    std::vector<std::string> result;
    const auto list = page->getArray(key);
    for (std::size_t i = 0; i < list->size(); ++i)
        result.push_back(list->getObject(static_cast<unsigned>(i))->getValue<std::string>("name"));
    return result;
}

// A video grown in place over several segments, as a timelapse's "latest"
// video is, of the frames.
void writeGrownVideo(const std::string& path, const std::vector<std::string>& frames)
{
    // Open for reading too, since the same descriptor is used to write the first half, read the
    // layout back and write the rest.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this helper only; the calling test runs on and fails at its own
    // checks.
    ASSERT_GE(fd, 0);
    OdmlAvi::Writer::Options options;
    // A small limit, so that a dozen frames are enough to fill more than one segment and a lookup
    // by number has to cross between them.
    options.segmentBytes = 20000;
    {
        // This writer starts the file and takes the first half of the frames: of 12, numbers 0 to
        // 5. Its scope ends before the file is read back, so the layout is taken from what was
        // committed.
        OdmlAvi::Writer writer(fd, path, 5, 320, 240, options);
        for (std::size_t i = 0; i < frames.size() / 2; ++i)
            writer.write(reinterpret_cast<const unsigned char*>(frames[i].data()), frames[i].size());
        writer.commit(OdmlAvi::Note(OdmlAvi::noteSize, 1));
    }
    // The second writer knows the video only through this layout, as read from the file.
    const auto layout = OdmlAvi::read(OdmlAvi::FileSource(fd));
    ASSERT_TRUE(layout);
    {
        // Given the layout in place of a rate and size, the writer carries on after the frames
        // already there: of 12, it adds numbers 6 to 11.
        OdmlAvi::Writer writer(fd, path, *layout, options);
        for (std::size_t i = frames.size() / 2; i < frames.size(); ++i)
            writer.write(reinterpret_cast<const unsigned char*>(frames[i].data()), frames[i].size());
        writer.commit(OdmlAvi::Note(OdmlAvi::noteSize, 2));
    }
    ::close(fd);
}
} // namespace

TEST(Days, FramesOfVideosAndClipsComeThroughTheirIndex)
{
    WebProgram program(white, motionSettings);
    const std::uint16_t port = program.port();
    // One seed per frame, so a frame served under a neighbour's number differs in its bytes.
    std::vector<std::string> frames;
    for (int i = 0; i < 12; ++i)
        frames.push_back(jpeg(320, 240, i));
    const std::string grown = "20160102T030405 - 20160102T040405.avi";
    writeGrownVideo(program.dir() / grown, frames);
    Poco::File(program.dir() / "events").createDirectories();
    const std::string clip = "20160103T010203 - 20160103T010205.avi";
    {
        // The clip repeats the first three frames of the video, so its frame 2 must equal
        // frames[2]. It lies in "events" on disk, but is asked for under /motion/.
        MjpegAviWriter writer(program.dir() / ("events/" + clip), 5, 320, 240);
        for (int i = 0; i < 3; ++i)
            writer.write(reinterpret_cast<const unsigned char*>(frames[i].data()), frames[i].size());
        // Finish before the first request, so that the listing finds a complete clip with its
        // index.
        writer.finish();
    }

    const auto videos = json(httpRequest(port, "GET", "/api/videos").body)->getArray("videos");
    ASSERT_EQ(videos->size(), 1u);
    // Both halves count: six frames from the first writer and six from the one that continued.
    EXPECT_EQ(videos->getObject(0)->getValue<int>("frames"), 12);
    for (std::size_t n = 0; n < frames.size(); ++n)
    {
        const auto frame =
            httpRequest(port, "GET", "/videos/" + url(grown) + "/frames/" + std::to_string(n) + ".jpg");
        EXPECT_EQ(frame.status, 200) << n;
        EXPECT_EQ(frame.headers.get("Content-Type", ""), "image/jpeg");
        // Byte for byte the JPEG that was written. Decoding and encoding it again on the way out
        // would not pass.
        EXPECT_EQ(frame.body, frames[n]) << "frame " << n;
    }
    const auto events = json(httpRequest(port, "GET", "/api/motion/events").body)->getArray("events");
    ASSERT_EQ(events->size(), 1u);
    // The clip makes an event by itself, with no motion picture beside it.
    EXPECT_EQ(events->getObject(0)->getObject("clip")->getValue<int>("frames"), 3);
    EXPECT_EQ(httpRequest(port, "GET", "/motion/" + url(clip) + "/frames/2.jpg").body, frames[2]);

    // Past the end, and numbers not written as the program writes them.
    for (const std::string frame : {"12.jpg", "3.jpg", "01.jpg", "-1.jpg", "+1.jpg", "1.jpeg", "1e1.jpg",
                                    ".jpg", "18446744073709551616.jpg", "99999999999999999999.jpg"})
    {
        // Only 3.jpg goes to the clip, whose frames are 0 to 2; in the video it would be a valid
        // frame. The video's own first number past the end is 12. 18446744073709551616 is 2 to the
        // 64th, which would wrap to 0 in 64 bits and wrongly serve the first frame.
        const std::string path =
            (frame == "3.jpg" ? "/motion/" + url(clip) : "/videos/" + url(grown)) + "/frames/" + frame;
        EXPECT_EQ(httpRequest(port, "GET", path).status, 404) << path;
    }
    // %2F decodes to a slash, so the name would lead out of the media folder to the settings file.
    // It has to be answered like a name that does not exist.
    EXPECT_EQ(httpRequest(port, "GET", "/videos/..%2Fweb.properties/frames/0.jpg").status, 404);
    EXPECT_EQ(program.quit().status, 0);
}

TEST(Days, ThumbnailsAreScaledCachedBoundedAndRebuilt)
{
    TempDir dir;
    // Dark on the left, bright on the right.
    cv::Mat scene(960, 1280, CV_8UC3, cv::Scalar(40, 40, 40));
    // The edge lies at column 640, exactly half the width, so it stays at half the width in each
    // scaled size.
    scene(cv::Rect(640, 0, 640, 960)).setTo(cv::Scalar(220, 220, 220));
    std::vector<unsigned char> encoded;
    cv::imencode(".jpg", scene, encoded);
    const std::string sceneJpeg(encoded.begin(), encoded.end());
    const std::string picture = dir / "IMG_20160102T030405Z.jpg";
    writeFile(picture, sceneJpeg);
    const Web::Thumbnails thumbnails;
    for (const int width : {160, 320, 640})
    {
        const auto bytes = thumbnails.get(picture, width);
        ASSERT_TRUE(bytes);
        const cv::Mat image = cv::imdecode(*bytes, cv::IMREAD_COLOR);
        // The scene is 4:3 and must stay so: 160 gives 160x120, 320 gives 320x240 and 640 gives
        // 640x480.
        ASSERT_EQ(image.size(), cv::Size(width, width * 3 / 4));
        // Four columns on each side of the edge are left out, as scaling and JPEG blur it. At
        // width 160 the dark part measured is columns 0 to 75 and the bright part 84 to 159, with
        // levels of 40 and 220 held against limits of 50 and 210.
        EXPECT_LT(TestSupport::meanBrightness(image, cv::Rect(0, 0, width / 2 - 4, width * 3 / 4)), 50)
            << width;
        EXPECT_GT(
            TestSupport::meanBrightness(image, cv::Rect(width / 2 + 4, 0, width / 2 - 4, width * 3 / 4)), 210)
            << width;
    }

    // Bounded: the oldest go to keep the folder under its limit.
    TempDir many;
    // Each picture below has the same bytes as this one, so each thumbnail has this size too and
    // the limit can be given in thumbnails.
    const std::uint64_t size = thumbnails.get(picture, 160)->size();
    // Three and a half thumbnails: three fit and a fourth does not. After eight pictures, numbered
    // 0 to 7, the last three made are left.
    const Web::Thumbnails bounded(3 * size + size / 2);
    for (int i = 0; i < 8; ++i)
    {
        const std::string name = "IMG_20160102T03040" + std::to_string(i) + "Z.jpg";
        writeFile(many / name, sceneJpeg);
        // Each picture still gets its thumbnail when the folder is full; room is made by dropping
        // others, not by refusing.
        ASSERT_TRUE(bounded.get(many / name, 160));
    }
    EXPECT_EQ(TestSupport::filesMatching(many / ".thumbnails", ".*"),
              (std::vector<std::string>{"160-IMG_20160102T030405Z.jpg", "160-IMG_20160102T030406Z.jpg",
                                        "160-IMG_20160102T030407Z.jpg"}));

    // Rebuilt when missing or broken, as the picture it shows.
    const std::string cached = dir / ".thumbnails/160-IMG_20160102T030405Z.jpg";
    const auto first = thumbnails.get(picture, 160);
    // This file is written after the picture, so its age does not give it away; its content has to
    // be found unreadable.
    writeFile(cached, "not a picture");
    // Scaling the same picture again gives the same bytes, so equality with the first result shows
    // a true rebuild.
    EXPECT_EQ(thumbnails.get(picture, 160), first);
    Poco::File(cached).remove();
    EXPECT_EQ(thumbnails.get(picture, 160), first);
    EXPECT_TRUE(Poco::File(cached).exists());
    // The cached file was just rebuilt by get, so its absence afterwards is the work of forget.
    thumbnails.forget(picture);
    EXPECT_FALSE(Poco::File(cached).exists());

    // A picture no wider is itself; a broken one none.
    const std::string small = dir / "IMG_20160102T030406Z.jpg";
    // At 120 pixels the picture is narrower than the 160 asked for, so the file's own bytes come
    // back, neither enlarged nor encoded again.
    writeFile(small, jpeg(120, 90, 2));
    const auto same = thumbnails.get(small, 160);
    ASSERT_TRUE(same);
    EXPECT_EQ(std::string(same->begin(), same->end()), TestSupport::readFile(small));
    // The first 300 bytes begin like a JPEG but break off. The path is the one that just gave a
    // result, so an answer remembered by name would show here.
    writeFile(small, jpeg(640, 480, 2).substr(0, 300));
    EXPECT_FALSE(thumbnails.get(small, 160));
}

TEST(Days, PicturesAreListedByDayAndPagedByName)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    Poco::File(program.dir() / ".pictures").createDirectories();
    // The first and last seconds of the day are both here, to catch a boundary that is off by one
    // at either midnight.
    const std::vector<std::string> day1 = {"IMG_20160102T000000Z.jpg", "IMG_20160102T120000Z.jpg",
                                           "IMG_20160102T235959Z.jpg"};
    const std::vector<std::string> day2 = {"IMG_20160103T000000Z.jpg", "IMG_20160103T010000Z.jpg"};
    for (const auto& list : {day1, day2})
        for (const std::string& name : list)
            writeFile(program.dir() / (".pictures/" + name), jpeg(640, 480, 3));

    // Expects success on each call; queries that must fail go through httpRequest directly.
    const auto page = [&](const std::string& query)
    {
        const auto reply = httpRequest(port, "GET", "/api/pictures" + query);
        EXPECT_EQ(reply.status, 200) << query << reply.body;
        return json(reply.body);
    };
    // Newest first, so the page starts with the later day although those files were written last.
    const auto first = page("?size=2");
    EXPECT_EQ(names(first, "pictures"),
              (std::vector<std::string>{"IMG_20160103T010000Z.jpg", "IMG_20160103T000000Z.jpg"}));
    // Passed back unchanged as "before"; the test does not depend on its form.
    const std::string next = first->getValue<std::string>("next");
    // A new picture does not move the next page.
    writeFile(program.dir() / ".pictures/IMG_20160103T020000Z.jpg", jpeg(640, 480, 3));
    // Pages hang on a position in time, not on a count. Skipping two items would now start at
    // IMG_20160103T000000Z, which the first page already showed.
    EXPECT_EQ(names(page("?size=2&before=" + next), "pictures"),
              (std::vector<std::string>{"IMG_20160102T235959Z.jpg", "IMG_20160102T120000Z.jpg"}));
    // The picture named in "before" is itself left out, so one page can end and the next begin at
    // the same name.
    EXPECT_EQ(names(page("?size=2&before=IMG_20160102T120000Z.jpg"), "pictures"),
              (std::vector<std::string>{"IMG_20160102T000000Z.jpg"}));
    // What came before a page: the page of a held time counts what is newer.
    for (const auto& [query, newer] :
         std::vector<std::pair<std::string, int>>{{"?size=2", 0},
                                                  {"?size=2&before=" + next, 3},
                                                  {"?size=2&before=20160103T010001", 1},
                                                  {"?day=2016-01-02&before=20160102T235959", 1}})
        EXPECT_EQ(page(query)->getValue<int>("newer"), newer) << query;
    // Only the oldest picture is left for this page, and a null "next" tells the caller to stop.
    EXPECT_TRUE(page("?size=2&before=IMG_20160102T120000Z.jpg")->isNull("next"));
    const auto day = page("?day=2016-01-02");
    EXPECT_EQ(day->getValue<int>("total"), 3);
    // day1 is written oldest first and the reply is newest first, hence the reversed copy.
    EXPECT_EQ(names(day, "pictures"), std::vector<std::string>(day1.rbegin(), day1.rend()));
    // A day without pictures is a valid question with an empty answer, not an error.
    EXPECT_EQ(page("?day=2016-01-04")->getValue<int>("total"), 0);

    // Each query misses the exact form in some way: 30 February does not exist, a month lacks its
    // zero or the dashes are gone, a name is no picture's, or a number is zero, empty, signed,
    // padded, trailed by a letter or too large. None may fall back to a default or be cut to its
    // valid part.
    for (const char* query : {"?day=2016-02-30", "?day=2016-1-02", "?day=20160102", "?before=x.jpg",
                              "?before=../IMG_20160102T120000Z.jpg", "?size=0", "?size=2x", "?size=+2",
                              "?size=%202", "?size=", "?page=-0", "?page=99999999999"})
        EXPECT_EQ(httpRequest(port, "GET", std::string("/api/pictures") + query).status, 400) << query;

    // Thumbnails through the server: scaled, and only of the allowed widths.
    const auto thumbnail = httpRequest(port, "GET", "/pictures/" + day1[0] + "?width=160");
    ASSERT_EQ(thumbnail.status, 200);
    // 640x480 scaled to a width of 160 keeps its shape at 160x120.
    EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(thumbnail.body.begin(), thumbnail.body.end()),
                           cv::IMREAD_COLOR)
                  .size(),
              cv::Size(160, 120));
    EXPECT_LT(thumbnail.body.size(), Poco::File(program.dir() / (".pictures/" + day1[0])).getSize() / 4);
    // Serving the thumbnail also stored it, under the width and the picture's name.
    EXPECT_TRUE(Poco::File(program.dir() / (".pictures/.thumbnails/160-" + day1[0])).exists());
    // 100 is a proper number but not an offered width, and 0160 would pass if it were read loosely
    // as 160. An empty width counts as none given and gets the picture with status 200.
    for (const char* width : {"100", "0160", "160.0", "-160", "", "99999999999"})
        EXPECT_EQ(httpRequest(port, "GET", "/pictures/" + day1[0] + "?width=" + width).status,
                  std::string(width).empty() ? 200 : 400)
            << width;
    EXPECT_FALSE(TestSupport::filesMatching(program.dir() / ".pictures", "IMG_.*").empty());
    EXPECT_EQ(program.quit().status, 0);
}

TEST(Days, DeletionsAreGuardedLoggedAndRefusedForWorkInProgress)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    // Sends the headers a page of the program's own would send; without them a deletion gets 403,
    // as checked below.
    const auto remove = [&](const std::string& path)
    { return httpRequest(port, "DELETE", path, TestSupport::sameOriginJson(port)); };
    Poco::File(program.dir() / ".pictures").createDirectories();
    for (const char* name : {"IMG_20160102T000000Z.jpg", "IMG_20160102T120000Z.jpg",
                             "IMG_20160103T000000Z.jpg", "IMG_20160103T120000Z.jpg"})
        writeFile(program.dir() / (std::string(".pictures/") + name), jpeg(640, 480, 3));
    // Starred: a day's deletion leaves the second; the first's star goes
    // with it.
    for (const char* starred : {"IMG_20160102T000000Z.jpg", "IMG_20160103T120000Z.jpg"})
        ASSERT_EQ(httpRequest(port, "POST", std::string("/api/pictures/") + starred + "/keep",
                              TestSupport::sameOriginJson(port))
                      .status,
                  200);
    const std::string video = "20160102T030405 - 20160102T040405.avi";
    // This file is only listed and deleted, so its name is what makes it a video here; the content
    // is simply a picture's bytes.
    writeFile(program.dir() / video,
              TestSupport::readFile(program.dir() / ".pictures/IMG_20160102T000000Z.jpg"));
    // Makes the cached thumbnail whose removal is checked after the picture is deleted.
    ASSERT_EQ(httpRequest(port, "GET", "/pictures/IMG_20160102T000000Z.jpg?width=160").status, 200);

    // From another site, or without JSON: nothing changes.
    EXPECT_EQ(httpRequest(port, "DELETE", "/pictures/IMG_20160102T000000Z.jpg",
                          {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}})
                  .status,
              403);
    EXPECT_EQ(httpRequest(port, "DELETE", "/pictures/IMG_20160102T000000Z.jpg").status, 403);
    EXPECT_TRUE(Poco::File(program.dir() / ".pictures/IMG_20160102T000000Z.jpg").exists());

    // The picture is starred, yet naming it alone deletes it. A star protects only against the
    // deletion of a whole day.
    const auto deleted = remove("/pictures/IMG_20160102T000000Z.jpg");
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(Poco::File(program.dir() / ".pictures/IMG_20160102T000000Z.jpg").exists());
    EXPECT_FALSE(Poco::File(program.dir() / ".pictures/.thumbnails/160-IMG_20160102T000000Z.jpg").exists());
    EXPECT_FALSE(Poco::File(program.dir() / ".pictures/IMG_20160102T000000Z.jpg.keep").exists());
    // A second deletion finds nothing and says so, instead of reporting success again.
    EXPECT_EQ(remove("/pictures/IMG_20160102T000000Z.jpg").status, 404);
    EXPECT_EQ(remove("/pictures/..%2Fweb.properties").status, 404);
    EXPECT_EQ(remove("/pictures/" + url(video)).status, 404) << "a video is no picture";
    EXPECT_EQ(remove("/videos/IMG_20160102T120000Z.jpg").status, 404) << "nor a picture a video";
    // The log line comes through the process's error output, separately from the HTTP reply, and
    // can arrive after it; hence the wait.
    EXPECT_TRUE(TestSupport::waitFor(
        [&] {
            return program.process().err().find("Deleted .pictures/IMG_20160102T000000Z.jpg") !=
                   std::string::npos;
        }))
        << program.process().err();

    // Without a day the request is refused, so a forgotten query cannot be taken to mean all
    // pictures.
    EXPECT_EQ(remove("/api/pictures").status, 400);
    const auto day = remove("/api/pictures?day=2016-01-03");
    EXPECT_EQ(day.status, 200);
    // The day has two pictures: the one at midnight goes, and the starred one at noon is reported
    // as kept.
    EXPECT_EQ(json(day.body)->getArray("deleted")->size(), 1u);
    EXPECT_EQ(json(day.body)->getArray("kept")->getElement<std::string>(0), "IMG_20160103T120000Z.jpg");
    // What remains is the noon picture of the other day and the starred one.
    EXPECT_EQ(TestSupport::filesMatching(program.dir() / ".pictures", "IMG_.*jpg"),
              (std::vector<std::string>{"IMG_20160102T120000Z.jpg", "IMG_20160103T120000Z.jpg"}));

    EXPECT_EQ(remove("/videos/" + url(video)).status, 200);
    EXPECT_FALSE(Poco::File(program.dir() / video).exists());
    // Out of the way of the timelapse, whose pictures are of another size.
    EXPECT_EQ(remove("/pictures/IMG_20160102T120000Z.jpg").status, 200);

    // A running timelapse's newest video stays until it stops.
    const auto started =
        httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
                    R"({"start": 0, "intervalSnap": 300, "intervalCreate": 1000, "fps": 5})");
    ASSERT_EQ(started.status, 201) << started.body;
    std::string newest;
    // lastVideo stays empty until the timelapse has made its first video, and there is nothing to
    // refuse before that.
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            newest =
                program.status()->getArray("timelapses")->getObject(0)->getValue<std::string>("lastVideo");
            return !newest.empty();
        }))
        << program.process().err();
    const auto refused = remove("/videos/" + url(newest));
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(json(refused.body)->getValue<std::string>("error").find("stop it first"), std::string::npos);
    // Builds the day from the first eight digits of the name: 20160102T030405 gives 2016-01-02.
    const auto dayRefused = remove("/api/videos?day=" + newest.substr(0, 4) + "-" + newest.substr(4, 2) +
                                   "-" + newest.substr(6, 2));
    // Unlike the single deletion, which answers 409, a day's deletion succeeds as a whole and
    // lists what it had to leave under "kept".
    EXPECT_EQ(dayRefused.status, 200);
    bool kept = false;
    const auto keptList = json(dayRefused.body)->getArray("kept");
    for (std::size_t i = 0; i < keptList->size(); ++i)
        kept = kept || keptList->getElement<std::string>(static_cast<unsigned>(i)) == newest;
    EXPECT_TRUE(kept) << dayRefused.body;
    const std::string folder = json(started.body)->getValue<std::string>("folder");
    // The file lies in the timelapse's own folder, though the request names only the video.
    EXPECT_TRUE(Poco::File(program.dir() / (folder + "/" + newest)).exists());
    // Stopping the timelapse is what frees the video: the deletion refused above now succeeds.
    EXPECT_EQ(remove("/api/timelapses/1").status, 200);
    EXPECT_EQ(remove("/videos/" + url(newest)).status, 200);
    EXPECT_EQ(program.quit().status, 0);
}

// Days as the viewer lives them: the offset from UTC the page gives picks
// the items of its own day, and /api/days marks the days with footage.
TEST(Days, LocalDaysListTheirOwnItemsAndTheDaysWithFootageAreCounted)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    Poco::File(program.dir() / ".pictures").createDirectories();
    for (const char* name :
         {"IMG_20160102T230000Z.jpg", "IMG_20160103T010000Z.jpg", "IMG_20160103T120000Z.jpg"})
        writeFile(program.dir() / (std::string(".pictures/") + name), jpeg(64, 48, 1));
    {
        // The only video, from 22:00 to 22:30 UTC, which at five hours behind is 17:00 to 17:30 of
        // the same day.
        MjpegAviWriter writer(program.dir() / "20160102T220000 - 20160102T223000.avi", 5, 64, 48);
        const std::string frame = jpeg(64, 48, 3);
        writer.write(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
        writer.finish();
    }
    Poco::File(program.dir() / "motion").createDirectories();
    // A motion picture without a clip still counts as an event, the single one of 1 January.
    writeFile(program.dir() / "motion/IMG_20160101T100010Z.jpg", jpeg(64, 48, 2));
    const auto get = [&](const std::string& path)
    {
        const auto reply = httpRequest(port, "GET", path);
        EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        return json(reply.body);
    };
    // One string a day: the date, then pictures/videos/events. "2016-01-02 1/1/0" means one
    // picture, one video and no event.
    const auto days = [&](const std::string& query)
    {
        std::vector<std::string> found;
        const auto list = get("/api/days" + query)->getArray("days");
        for (std::size_t i = 0; i < list->size(); ++i)
        {
            const Object::Ptr day = list->getObject(static_cast<unsigned>(i));
            found.push_back(day->getValue<std::string>("day") + " " + day->get("pictures").toString() + "/" +
                            day->get("videos").toString() + "/" + day->get("events").toString());
        }
        return found;
    };
    EXPECT_EQ(days(""),
              (std::vector<std::string>{"2016-01-03 2/0/0", "2016-01-02 1/1/0", "2016-01-01 0/0/1"}));
    // New York in winter, five hours behind.
    EXPECT_EQ(days("?offset=-300"),
              (std::vector<std::string>{"2016-01-03 1/0/0", "2016-01-02 2/1/0", "2016-01-01 0/0/1"}));
    // The list has to agree with the count above: the same two pictures, still under their UTC
    // names.
    EXPECT_EQ(names(get("/api/pictures?day=2016-01-02&offset=-300"), "pictures"),
              (std::vector<std::string>{"IMG_20160103T010000Z.jpg", "IMG_20160102T230000Z.jpg"}));
    EXPECT_EQ(names(get("/api/pictures?day=2016-01-03&offset=-300"), "pictures"),
              std::vector<std::string>{"IMG_20160103T120000Z.jpg"});
    // Tokyo, nine hours ahead: 23:00 UTC is the next morning, 12:00 the
    // same evening.
    EXPECT_EQ(names(get("/api/pictures?day=2016-01-02&offset=540"), "pictures"), std::vector<std::string>{});
    // 01:00 UTC is 10:00 there, so all three pictures fall on the 3rd and the 2nd is left with
    // none.
    EXPECT_EQ(names(get("/api/pictures?day=2016-01-03&offset=540"), "pictures").size(), 3u);
    // 900 minutes is 15 hours ahead and -1000 more than 16 behind, beyond any time zone in use.
    // The others are not plain whole numbers, and even a leading plus is refused.
    for (const char* bad :
         {"?offset=900", "?offset=-1000", "?offset=1.5", "?offset=abc", "?offset=--5", "?offset=+5"})
        EXPECT_EQ(httpRequest(port, "GET", std::string("/api/days") + bad).status, 400) << bad;
    // A day's deletion at the viewer's offset takes that day's items.
    const auto deleted = httpRequest(port, "DELETE", "/api/pictures?day=2016-01-03&offset=-300",
                                     TestSupport::sameOriginJson(port));
    // Only the noon picture goes. The one of 01:00 UTC has the 3rd in its name but belongs to the
    // viewer's 2nd. The whole body is compared, so a picture deleted by mistake would show.
    EXPECT_EQ(deleted.body, R"({"deleted":["IMG_20160103T120000Z.jpg"],"kept":[]})");
    EXPECT_EQ(program.quit().status, 0);
}

TEST(Days, ATimelapseFromThePageHasAFolderOfItsOwn)
{
    // Under timelapse.path, made when missing.
    WebProgram program(white, "timelapse.path = garden/");
    // Ends in a slash, so folder names can be appended to it as they are.
    const std::string root = program.dir() / "garden/";
    const std::uint16_t port = program.port();
    const auto start = [&](const std::string& body)
    { return httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port), body); };
    const std::string schedule = R"("start": 0, "intervalSnap": 300, "intervalCreate": 1000, "fps": 5)";
    // An unknown choice of videos, and values of the wrong type. The schedule beside them is
    // valid, so the refusal is due to them alone.
    for (const std::string bad : {R"("videos": "some")", R"("videos": 1)", R"("name": 5)"})
        EXPECT_EQ(start("{" + schedule + ", " + bad + "}").status, 400) << bad;
    // None of the refused requests left a timelapse behind.
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 0u);

    // The name tries to climb out of the folder and holds characters unfit for a plain folder
    // name.
    const auto started = start("{" + schedule + R"(, "videos": "latest", "name": "../Garden party!"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string folder = json(started.body)->getValue<std::string>("folder");
    // The start time, a dash, then the name with each unfit character made an underscore: the two
    // dots and the slash give three, the space and the exclamation mark one each.
    EXPECT_TRUE(std::regex_match(folder, std::regex("[0-9]{8}T[0-9]{6}Z-___Garden_party_"))) << folder;
    EXPECT_TRUE(Poco::File(root + folder).isDirectory());
    Object::Ptr timelapse;
    // Two videos counted mean the first has been replaced or grown at least once, which is what
    // the listing below depends on.
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            timelapse = program.status()->getArray("timelapses")->getObject(0);
            return timelapse->getValue<int>("videos") >= 2;
        }))
        << program.process().err();
    // Only the folder's name is altered; the status gives back the name as it was sent.
    EXPECT_EQ(timelapse->getValue<std::string>("name"), "../Garden party!");
    // Its start in UTC, as its folder is named.
    int zone = 0;
    // parse puts the zone's offset in its last argument and does not apply it, so a start given in
    // local time would differ from the folder's by whole hours.
    const Poco::DateTime startedAt = Poco::DateTimeParser::parse(
        Poco::DateTimeFormat::ISO8601_FORMAT, timelapse->getValue<std::string>("started"), zone);
    // The first 16 characters are the date, the T, the time and the Z; the dash and the name
    // follow.
    const Poco::DateTime named = Poco::DateTimeParser::parse("%Y%m%dT%H%M%SZ", folder.substr(0, 16), zone);
    EXPECT_LE(std::abs((startedAt - named).totalSeconds()), 5)
        << timelapse->getValue<std::string>("started") << " " << folder;
    const std::string video = timelapse->getValue<std::string>("lastVideo");
    EXPECT_TRUE(Poco::File(root + folder + "/" + video).exists()) << video;
    EXPECT_GE(TestSupport::filesMatching(root + folder + "/.pictures", "IMG_.*").size(), 2u);

    // Listed and scrubbed from its folder: one video grown in place, whose
    // frames are its pictures.
    const auto videos = json(httpRequest(port, "GET", "/api/videos").body)->getArray("videos");
    // The timelapse has counted at least two videos, yet there is one file, as "latest" keeps a
    // single one.
    ASSERT_EQ(videos->size(), 1u);
    EXPECT_EQ(videos->getObject(0)->getValue<std::string>("name"), video);
    // Stop first: a running timelapse could add pictures and grow the video while the two are
    // compared.
    EXPECT_EQ(httpRequest(port, "DELETE", "/api/timelapses/1", TestSupport::sameOriginJson(port)).status,
              200);
    const std::vector<std::string> pictures =
        TestSupport::filesMatching(root + folder + "/.pictures", "IMG_.*");
    // Its name says up to when it holds pictures, so it changes as it grows.
    const auto grown = json(httpRequest(port, "GET", "/api/videos").body)->getArray("videos");
    ASSERT_EQ(grown->size(), 1u);
    const std::string last = grown->getObject(0)->getValue<std::string>("name");
    // The first 15 characters are the start time, which stays the same while the end time in the
    // name moves on.
    EXPECT_EQ(last.substr(0, 15), video.substr(0, 15));
    const auto frame = httpRequest(port, "GET", "/videos/" + url(last) + "/frames/0.jpg");
    EXPECT_EQ(frame.status, 200);
    // The names sort by time, so the front one is the oldest picture and must be the video's first
    // frame, byte for byte.
    EXPECT_EQ(frame.body, TestSupport::readFile(root + folder + "/.pictures/" + pictures.front()));
    EXPECT_EQ(program.quit().status, 0);
}

// A ".thumbnails" that is a link, a picture that is a link and a timelapse
// folder that is a link: nothing is read, written or removed through them,
// and each is said once however often it is met.
TEST(Days, SymbolicLinksInTheMediaFoldersAreNotFollowed)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    const std::string pictures = program.dir() / ".pictures/";
    Poco::File(pictures).createDirectories();
    const std::string name = "IMG_20160102T030405Z.jpg";
    writeFile(pictures + name, jpeg(640, 480, 3));

    // The folder links lead to: files of the names the cache would write and
    // remove, and others it would trim.
    TempDir sentinel;
    std::map<std::string, std::string> held;
    for (const std::string& file : {"160-" + name, "320-" + name, "640-" + name, std::string("1-notes.txt"),
                                    std::string("IMG_20160103T000000Z.jpg")})
        held[file] = jpeg(64, 48, static_cast<int>(held.size()));
    // One file much larger than the rest, which a trim by total size would have reason to remove.
    held["big-file"] = std::string(1 << 20, 'x');
    for (const auto& [file, bytes] : held)
        writeFile(sentinel / file, bytes);
    // The cache folder itself is the link here, so a thumbnail written, replaced or trimmed
    // through it would change the sentinel.
    Poco::File(sentinel.path()).linkTo(pictures + ".thumbnails", Poco::File::LINK_SYMBOLIC);
    Poco::File(sentinel / "IMG_20160103T000000Z.jpg")
        .linkTo(pictures + "IMG_20160103T000000Z.jpg", Poco::File::LINK_SYMBOLIC);
    Poco::File(sentinel.path()).linkTo(program.dir() / "20160101T000000Z", Poco::File::LINK_SYMBOLIC);

    // Meets the same links several times, so that a message printed at each meeting would be
    // counted more than once below.
    for (int again = 0; again < 3; ++again)
    {
        // The thumbnail still comes, properly scaled, although it cannot be stored. The sentinel's
        // file of the same name is 64x48, so the size checked next also shows that it was not
        // served from there.
        const auto thumbnail = httpRequest(port, "GET", "/pictures/" + name + "?width=160");
        ASSERT_EQ(thumbnail.status, 200);
        EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(thumbnail.body.begin(), thumbnail.body.end()),
                               cv::IMREAD_COLOR)
                      .size(),
                  cv::Size(160, 120));
        // To a reader the link does not exist: it cannot be fetched and the list below leaves it
        // out.
        EXPECT_EQ(httpRequest(port, "GET", "/pictures/IMG_20160103T000000Z.jpg").status, 404);
        EXPECT_EQ(names(json(httpRequest(port, "GET", "/api/pictures").body), "pictures"),
                  std::vector<std::string>{name});
    }
    const auto remove = [&](const std::string& path)
    { return httpRequest(port, "DELETE", path, TestSupport::sameOriginJson(port)); };
    EXPECT_EQ(remove("/pictures/IMG_20160103T000000Z.jpg").status, 404);
    // Deleting a picture also removes its cached thumbnails, and the sentinel holds files of
    // exactly those names, which must survive.
    EXPECT_EQ(remove("/pictures/" + name).status, 200);
    EXPECT_FALSE(Poco::File(pictures + name).exists());
    // The refused deletion left the link in place as well as the file it leads to.
    EXPECT_TRUE(Poco::File(pictures + "IMG_20160103T000000Z.jpg").isLink());

    std::map<std::string, std::string> now;
    // Reads the folder afresh, so a file added, removed or changed makes the maps differ.
    for (const std::string& file : TestSupport::listDirectory(sentinel.path()))
        now[file] = TestSupport::readFile(sentinel / file);
    EXPECT_TRUE(now == held) << "the folder a link leads to changed";

    // Taken after the program has ended, so the error output is complete when the lines are
    // counted.
    const std::string err = program.quit().err;
    for (const std::string& link :
         {std::string(".pictures/.thumbnails"), std::string(".pictures/IMG_20160103T000000Z.jpg"),
          std::string("20160101T000000Z")})
    {
        const std::string line =
            "Skipped symbolic link " + link + ": links inside the media folders are not followed";
        std::size_t count = 0;
        // Each search starts one character past the last match, so every occurrence is counted and
        // the loop ends.
        for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << link << "\n" << err;
    }
}
