/*
 * Drives the running program over HTTP and compares its answers with the files it writes, its
 * error output and its exit status. Tests of a working interface hold a WebProgram and talk to its
 * port through httpRequest, MjpegClient or raw sockets; tests of a start that must fail, or must
 * not listen, run the child directly, since no port would be announced. Requests that change
 * something are followed by a fresh look at the status or the disk, and results that take time are
 * polled with waitFor. Steps inside a test build on one another, so their order matters.
 */
#include "tests/web/WebProgram.h"

#include "media/MjpegAviReader.h"
#include "media/MjpegAviWriter.h"
#include "tests/support/Demux.h"
#include "tests/support/Http.h"
#include "tests/support/Pictures.h"
#include "tests/support/Remote.h"
#include "tests/support/Sources.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <sys/stat.h>

using Poco::JSON::Object;
using TestSupport::httpRequest;
using TestSupport::MjpegClient;
using TestSupport::TempDir;

namespace
{
// Copies the text into the unsigned bytes imdecode takes. Undecodable data gives an empty Mat and
// no exception, so check empty() or the size before measuring pixels.
cv::Mat decode(const std::string& jpeg)
{
    return cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

// Throws when the text is not JSON or its top value is not an object, which fails the calling test
// at that point.
Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// A white camera's frame with the date band: white above, dark at the bottom.
void expectDatedWhiteFrame(const std::string& jpeg, const std::string& what)
{
    const cv::Mat image = decode(jpeg);
    // A fatal failure in here leaves only this helper; the test that called it goes on with its
    // next line.
    ASSERT_FALSE(image.empty()) << what;
    EXPECT_EQ(image.cols, 320) << what;
    EXPECT_EQ(image.rows, 240) << what;
    // Only the top 100 rows and the last 4 are measured. The rows between are left out, so the
    // band's exact height is not fixed by this check.
    EXPECT_GT(TestSupport::meanBrightness(image, cv::Rect(0, 0, 320, 100)), 200) << what;
    EXPECT_LT(TestSupport::meanBrightness(image, cv::Rect(0, 236, 320, 4)), 60) << what;
}

// Binding to port 0 makes the system pick a free port. The socket closes on return, which frees
// the number for the program under test to use or, as the tests want, to leave alone.
std::uint16_t unusedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// The camera setting handed to the programs below. Its 320 by 240 size is the one
// expectDatedWhiteFrame insists on.
const std::string white = TestSupport::plainPipeline("white", 320, 240);

// Runs a start that is expected to end by itself. Unlike WebProgram, it takes the name of a file
// already written into dir, not the settings themselves, and does not wait for a port to be
// announced.
TestSupport::ProcessResult runWithWeb(const TestSupport::TempDir& dir, const std::string& configuration)
{
    TestSupport::ChildProcess child({TestSupport::lumivexWithWeb(), "-f", dir / configuration}, dir.path(),
                                    {{"LUMIVEX_CAMERA", white}});
    // Closed before waiting, as in WebProgram's destructor, so a program that does start meets the
    // end of its input and is not left waiting for commands.
    child.closeInput();
    return child.wait();
}
} // namespace

// Follows one viewer from the page to a saved picture. The order counts: a snapshot must leave no
// file, /latest.jpg must be missing before the first picture, and only then is one taken and
// looked for on disk, under its name, as the latest and in the list.
TEST(Web, LiveViewSnapshotsAndPictures)
{
    WebProgram program(white, "http.stream-fps = 5");
    const std::uint16_t port = program.port();

    const auto page = httpRequest(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Content-Type", ""), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Lumivex</title>"), std::string::npos);
    for (const char* asset : {"/page/app.js", "/page/style.css"})
        EXPECT_EQ(httpRequest(port, "GET", asset).status, 200) << asset;
    // It can be added to a phone's home screen, and opens there as an app.
    const auto manifest = httpRequest(port, "GET", "/page/manifest.webmanifest");
    EXPECT_EQ(manifest.headers.get("Content-Type", ""), "application/manifest+json");
    EXPECT_EQ(json(manifest.body)->getValue<std::string>("display"), "standalone");
    EXPECT_EQ(json(manifest.body)->getValue<std::string>("start_url"), "/");
    // The icon's address is read from the manifest itself, so renaming the icon in one place only
    // is noticed here.
    EXPECT_EQ(httpRequest(port, "GET",
                          json(manifest.body)->getArray("icons")->getObject(0)->getValue<std::string>("src"))
                  .status,
              200);
    EXPECT_NE(page.body.find(R"(<link rel="manifest" href="/page/manifest.webmanifest">)"),
              std::string::npos);

    // Both spellings of the address must give the same stream, so each runs through the full set
    // of checks.
    for (const char* path : {"/stream.mjpg", "/?action=stream"})
    {
        MjpegClient stream(port, path);
        EXPECT_EQ(stream.status(), 200) << path;
        EXPECT_EQ(stream.headers().get("Content-Type", ""),
                  "multipart/x-mixed-replace;boundary=lumivexframe");
        // The boundary marks off the parts and the closing connection marks the end, so the
        // multipart body goes out without chunked framing around it.
        EXPECT_FALSE(stream.headers().has("Transfer-Encoding")) << path;
        EXPECT_EQ(Poco::icompare(stream.headers().get("Connection", ""), "close"), 0);
        double first = 0;
        double previous = 0;
        for (int i = 0; i < 4; ++i)
        {
            const auto part = stream.next();
            ASSERT_TRUE(part) << path << " part " << i;
            EXPECT_EQ(part->headers.get("Content-Type", ""), "image/jpeg");
            // A reader can take each picture by this length without searching its bytes for the
            // boundary, so it must match the body exactly.
            EXPECT_EQ(part->headers.get("Content-Length", ""), std::to_string(part->body.size()));
            const double stamp = Poco::NumberParser::parseFloat(part->headers.get("X-Timestamp", "0"));
            if (i == 0)
                first = stamp;
            // previous starts at 0, so this also fails on a first part without the header, whose
            // default parses to 0.
            EXPECT_GT(stamp, previous) << path;
            previous = stamp;
            expectDatedWhiteFrame(part->body, path);
        }
        // At most 5 a second over the parts: one capture stamp late on a
        // busy machine brings its gap to the next below 0.2 s.
        EXPECT_GT(previous - first, 3 * 0.15) << path;
    }

    for (const char* path : {"/snapshot.jpg", "/?action=snapshot"})
    {
        const auto snapshot = httpRequest(port, "GET", path);
        EXPECT_EQ(snapshot.status, 200) << path;
        EXPECT_EQ(snapshot.headers.get("Content-Type", ""), "image/jpeg");
        expectDatedWhiteFrame(snapshot.body, path);
    }
    EXPECT_TRUE(TestSupport::filesMatching(program.dir().path(), "IMG_.*").empty())
        << "a snapshot is not saved";
    // Has to come before the POST below: with no picture saved yet there is no latest one to
    // serve.
    EXPECT_EQ(httpRequest(port, "GET", "/latest.jpg").status, 404);

    const auto taken = httpRequest(port, "POST", "/api/pictures", TestSupport::sameOriginJson(port), "{}");
    ASSERT_EQ(taken.status, 201) << taken.body;
    const std::string name = json(taken.body)->getValue<std::string>("name");
    // The file on disk is the reference; the named address and /latest.jpg must both return these
    // very bytes, not a new encoding.
    const std::string saved = TestSupport::readFile(program.dir() / name);
    expectDatedWhiteFrame(saved, name);
    EXPECT_EQ(httpRequest(port, "GET", "/pictures/" + name).body, saved);
    const auto latest = httpRequest(port, "GET", "/latest.jpg");
    EXPECT_EQ(latest.status, 200);
    EXPECT_EQ(latest.body, saved);
    const auto listed = json(httpRequest(port, "GET", "/api/pictures").body);
    EXPECT_EQ(listed->getValue<int>("total"), 1);
    EXPECT_EQ(listed->getArray("pictures")->getObject(0)->getValue<std::string>("name"), name);

    // A picture asked for by a page of another site, or by GET, is not taken.
    EXPECT_EQ(httpRequest(port, "POST", "/api/pictures",
                          {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, "{}")
                  .status,
              403);
    EXPECT_EQ(httpRequest(port, "GET", "/api/pictures?page=x").status, 400);
    // Counted after both refusals, so the one file is the picture taken above and neither request
    // added another.
    EXPECT_EQ(TestSupport::filesMatching(program.dir().path(), "IMG_.*").size(), 1u);

    EXPECT_EQ(program.quit().status, 0);
}

// One table for every front end that reads a number: the shell, -t, the
// configuration and the API refuse the same texts with the same words.
TEST(Web, NumbersAreWholeAndWrittenInFullEverywhere)
{
    const std::string notWhole = "is not a whole number in digits, such as 1000";
    // One refused text with the words each front end must answer. An empty json leaves out the
    // bare number; 0x10, 3600000abc and +5, for instance, cannot be written as JSON numbers at
    // all.
    struct Case
    {
        std::string text; // as typed
        std::string json; // as a JSON value in a body, when it differs from the quoted text
        std::string reason;
        std::string widthReason; // for camera.width, a whole number from 1 to 16384
    };
    const std::string range = "must be between 1 and 16384";
    // The form is judged before the size: 1e18 is reported as not whole and not as too large.
    // 99999999999 is whole but above 2147483647, so the timelapse names that limit while
    // camera.width names its own range.
    const Case cases[] = {
        {"1.5", "1.5", notWhole, notWhole},
        {"1e3", "1e3", notWhole, notWhole},
        {"0x10", "", notWhole, notWhole},
        {"3600000abc", "", notWhole, notWhole},
        {"+5", "", notWhole, notWhole},
        {"1e18", "1e18", notWhole, notWhole},
        {"99999999999", "99999999999", "is out of range: at most 2147483647", range},
        {"99999999999999999999", "", "is out of range: at most 2147483647", range},
    };
    TempDir dir;
    std::string lines;
    std::string shellErrors;
    for (const Case& c : cases)
    {
        const std::string message = "Invalid timelapse value for intervalSnap: '" + c.text + "' " + c.reason;
        // Collected here and fed to a single shell after the loop, which shows that a refused line
        // does not end the shell or hide the next one.
        lines += "timelapse 0 " + c.text + " 60000 10\n";
        shellErrors += message + "\n";

        const auto option = TestSupport::runLumivex({"-t", "0," + c.text + ",60000,10"}, "", dir.path());
        EXPECT_EQ(option.status, 78) << c.text;
        EXPECT_NE(option.err.find(message), std::string::npos) << option.err;

        // The same text goes through a timelapse setting, which must repeat the shell's message
        // word for word, and through camera.width, which has its own.
        for (const auto& [setting, expected] :
             {std::pair<std::string, std::string>{"timelapse.schedule = 0 " + c.text + " 60000 10", message},
              {"camera.width = " + c.text,
               "Invalid setting camera.width: '" + c.text + "' " + c.widthReason}})
        {
            // Opening the file again empties it, so each run sees exactly one setting and the
            // error can come from nothing else.
            std::ofstream(dir / "numbers.properties") << setting << "\n";
            const auto result = TestSupport::runLumivex({"-f", dir / "numbers.properties"}, "", dir.path());
            EXPECT_EQ(result.status, 78) << setting;
            EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
        }
    }
    const auto shell = TestSupport::runLumivex({}, lines, dir.path());
    // Compared whole and not searched: one line for each refused command, in order, and nothing
    // besides.
    EXPECT_EQ(shell.err, shellErrors);
    EXPECT_EQ(TestSupport::filesMatching(dir.path(), R"(\.pictures)").size(), 0u) << "no timelapse started";

    // One program takes all the bodies, so the empty timelapse list at the end covers every
    // request sent in the loop.
    WebProgram program(white);
    const std::uint16_t port = program.port();
    for (const Case& c : cases)
    {
        // Each pair is the value as sent in the body and the text the error must quote. The quoted
        // string comes back without its quotes.
        std::vector<std::pair<std::string, std::string>> values{{"\"" + c.text + "\"", c.text}};
        // Comparing addresses picks out the first case, so the text with a space is tried once and
        // not for every row.
        if (&c == cases)
            values.emplace_back("\"1 000\"", "1 000"); // as a form field typed with a space
        if (!c.json.empty())
        {
            // A JSON number is named as the server read it; a fraction or an
            // exponent makes it no whole number even when its value is one.
            const std::string named = c.json == "1e3" ? "1000.0" : c.json == "1e18" ? "1e+18" : c.json;
            // So 1e3 is quoted back as 1000.0 and 1e18 as 1e+18, while 1.5 and 99999999999 come
            // back as they were sent.
            values.emplace_back(c.json, named);
        }
        for (const auto& [value, named] : values)
        {
            const std::string body =
                R"({"start": 0, "intervalSnap": )" + value + R"(, "intervalCreate": 60000, "fps": 10})";
            const auto reply =
                httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port), body);
            EXPECT_EQ(reply.status, 400) << body;
            const std::string error = json(reply.body)->getValue<std::string>("error");
            // rfind from position 0 can match only at the very start, which makes this a test of
            // the prefix. The reason after it is not compared here.
            EXPECT_EQ(error.rfind("Invalid timelapse value for intervalSnap: '" + named + "' ", 0), 0u)
                << error;
        }
    }
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 0u);
    // No copies off the board unless upload.remote says where.
    EXPECT_TRUE(program.status()->isNull("uploads"));
    EXPECT_EQ(program.quit().status, 0);
}

// A shot taken while the remote is away waits in the queue that the status
// shows, with the error of the last try.
TEST(Web, TheUploadQueueIsInTheStatus)
{
    TestSupport::Remote remote;
    // Stopped before the program starts, so the first try to copy the picture already fails.
    remote.stop();
    WebProgram program(TestSupport::plainPipeline("white", 160, 120),
                       "upload.remote = cam:board\nupload.config = " + remote.configFile());
    const std::uint16_t port = program.port();
    const auto taken = httpRequest(port, "POST", "/api/pictures", TestSupport::sameOriginJson(port), "{}");
    ASSERT_EQ(taken.status, 201) << taken.body;
    const std::string name = json(taken.body)->getValue<std::string>("name");
    Object::Ptr uploads;
    // Taking the picture answers before the copy has been tried, hence the polling. uploads keeps
    // the last status read, so the checks below look at the same answer that first showed the
    // failure.
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            uploads = program.status()->getObject("uploads");
            return uploads->getValue<bool>("failing");
        }));
    EXPECT_EQ(uploads->getValue<std::string>("remote"), "cam:board");
    EXPECT_EQ(uploads->getValue<Poco::UInt64>("items"), 1u);
    // The queue counts the size of the saved file, so one waiting picture makes bytes equal to
    // that file's length.
    EXPECT_EQ(uploads->getValue<Poco::UInt64>("bytes"), Poco::File(program.dir() / name).getSize());
    EXPECT_EQ(uploads->getValue<Poco::UInt64>("copied"), 0u);
    EXPECT_NE(uploads->getValue<std::string>("lastError").find("rclone failed with status"),
              std::string::npos)
        << uploads->getValue<std::string>("lastError");
    const auto result = program.quit();
    EXPECT_EQ(result.status, 0);
    // The failure is told once in the log, however many tries were made before the program ended.
    EXPECT_EQ(TestSupport::occurrences(result.err, "Uploads failing"), 1u) << result.err;
}

// Folders not made yet report the free space of the folder they will be
// made in, not none.
TEST(Web, FreeSpaceOfFoldersNotMadeYetIsTheirParents)
{
    WebProgram program(white, "timelapse.path = not/yet\nmotion.path = nor/this\n");
    const Object::Ptr status = program.status();
    // Neither the start nor the status request may create the folder just to measure its space.
    // Without this check the two below could pass on a folder that had been made after all.
    EXPECT_FALSE(Poco::File(program.dir() / "not").exists());
    EXPECT_GT(status->getValue<Poco::UInt64>("freeSpace"), 0u);
    EXPECT_GT(status->getObject("motion")->getValue<Poco::UInt64>("freeSpace"), 0u)
        << status->getObject("motion")->get("freeSpace").toString();
    EXPECT_EQ(program.quit().status, 0);
}

// Goes through a timelapse's whole life: refused bodies, a start, pictures and a video, a refused
// and a granted stop, the download, and last a timelapse stopped before it took anything. The list
// in the status is checked between the steps to show which requests took effect.
TEST(Web, TimelapsesStartAndStopWithTheShellsRules)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    const auto start = [&](const std::string& body)
    { return httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port), body); };

    // Pairs of a body and the start of its error. A missing fps and an fps of null are told apart:
    // the first is named as missing, the second is refused as a value. For broken JSON only the
    // prefix is given, as details follow it.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"start": "abc", "intervalSnap": 1000, "intervalCreate": 60000, "fps": 10})",
         "Invalid timelapse value for start: 'abc' is not a whole number in digits, such as 1000"},
        {R"({"start": -1, "intervalSnap": 1000, "intervalCreate": 60000, "fps": 10})",
         "Invalid timelapse value for start: '-1' must not be negative"},
        {R"({"start": 0, "intervalSnap": 0, "intervalCreate": 60000, "fps": 10})",
         "Invalid timelapse value for intervalSnap: '0' must be greater than 0"},
        {R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 60000})",
         "A timelapse needs start, intervalSnap, intervalCreate and fps; missing fps"},
        {R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 60000, "fps": null})",
         "Invalid timelapse value for FPS: 'null' is not a whole number in digits, such as 1000"},
        {R"({"start": 0, "intervalSnap": )", "Bad JSON: "},
    };
    for (const auto& [body, message] : refused)
    {
        const auto reply = start(body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(json(reply.body)->getValue<std::string>("error").rfind(message, 0), 0u) << reply.body;
    }
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 0u);

    // Short intervals, so that two pictures and a first video come soon enough for waitFor.
    const auto started = start(R"({"start": 0, "intervalSnap": 300, "intervalCreate": 1000, "fps": 5})");
    ASSERT_EQ(started.status, 201) << started.body;
    const int number = json(started.body)->getValue<int>("number");
    // In a folder of its own, named by its start.
    const std::string folder = json(started.body)->getValue<std::string>("folder");
    EXPECT_TRUE(Poco::File(program.dir() / folder).isDirectory()) << folder;
    Object::Ptr timelapse;
    // Both conditions are read from one status answer, which timelapse keeps for the checks below.
    // Reading the status anew for each check could mix the counts of different moments.
    ASSERT_TRUE(TestSupport::waitFor(
        [&]
        {
            timelapse = program.status()->getArray("timelapses")->getObject(0);
            return timelapse->getValue<int>("taken") >= 2 &&
                   !timelapse->getValue<std::string>("lastVideo").empty();
        }))
        << program.process().err();
    EXPECT_EQ(timelapse->getValue<int>("number"), number);
    EXPECT_EQ(timelapse->getValue<std::string>("name"), "Test");
    EXPECT_EQ(timelapse->getObject("schedule")->getValue<int>("intervalSnap"), 300);
    EXPECT_EQ(timelapse->getValue<int>("failed"), 0);
    const std::string video = timelapse->getValue<std::string>("lastVideo");
    EXPECT_TRUE(Poco::File(program.dir() / (folder + "/" + video)).exists()) << video;
    // At least two, not exactly two: the timelapse is still running and may have taken more since
    // the status was read.
    EXPECT_GE(TestSupport::filesMatching(program.dir() / (folder + "/.pictures"), "IMG_.*").size(), 2u);

    EXPECT_EQ(httpRequest(port, "DELETE", "/api/timelapses/" + std::to_string(number),
                          {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}})
                  .status,
              403);
    // The refused request must leave the timelapse running; the next one, with this server's own
    // origin, stops it.
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 1u);
    const auto stopped = httpRequest(port, "DELETE", "/api/timelapses/" + std::to_string(number),
                                     TestSupport::sameOriginJson(port));
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(program.status()->getArray("timelapses")->size(), 0u);
    // Stopping is not silently repeatable: once the timelapse is gone, its number is unknown and
    // the answer is 404, unlike the motion watch, which accepts a second stop.
    const auto again = httpRequest(port, "DELETE", "/api/timelapses/" + std::to_string(number),
                                   TestSupport::sameOriginJson(port));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json(again.body)->getValue<std::string>("error"),
              "No timelapse with number " + std::to_string(number));

    // The video is listed, downloadable, and plays as its own frames.
    const auto videos = json(httpRequest(port, "GET", "/api/videos").body)->getArray("videos");
    // More than one video may have been made before the stop, so the list has a lower bound only
    // and is searched for the name seen in the status.
    ASSERT_GE(videos->size(), 1u);
    bool listed = false;
    for (std::size_t i = 0; i < videos->size(); ++i)
        listed =
            listed || videos->getObject(static_cast<unsigned>(i))->getValue<std::string>("name") == video;
    EXPECT_TRUE(listed) << video;
    // Video names contain spaces, which a request line cannot carry, so they are written as %20.
    const auto download = httpRequest(port, "GET", "/videos/" + Poco::replace(video, " ", "%20"));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, TestSupport::readFile(program.dir() / (folder + "/" + video)));
    EXPECT_TRUE(Poco::File(program.dir() / folder).exists()) << "a folder with pictures stays";

    // One stopped before its first picture leaves no empty folder behind.
    const auto unused = start(R"({"start": 600000, "intervalSnap": 300, "intervalCreate": 1000, "fps": 5})");
    // The first picture is set so far ahead that the stop below comes before it.
    ASSERT_EQ(unused.status, 201) << unused.body;
    const std::string empty = json(unused.body)->getValue<std::string>("folder");
    // The inner picture folder exists from the start, so the clean-up has to remove it as well as
    // the folder around it.
    EXPECT_TRUE(Poco::File(program.dir() / (empty + "/.pictures")).isDirectory());
    // The number is a JSON number in the answer; getValue converts it to the text the address
    // needs.
    EXPECT_EQ(httpRequest(port, "DELETE",
                          "/api/timelapses/" + json(unused.body)->getValue<std::string>("number"),
                          TestSupport::sameOriginJson(port))
                  .status,
              200);
    EXPECT_FALSE(Poco::File(program.dir() / empty).exists()) << empty;

    // The removal message is looked for after the end, when the error output is complete.
    const auto result = program.quit();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("Removed the empty timelapse folder " + empty + "/"), std::string::npos)
        << result.err;
}

// Writes a small video straight into the program's folder, with no camera or timelapse involved,
// so every frame's bytes, the count and the rate are known beforehand and can be compared with the
// list and the played stream.
TEST(Web, VideosPlayAsTheirOwnFramesAtTheirRate)
{
    WebProgram program(white);
    // Written as a start and an end joined by a spaced dash, and placed after the program has
    // started, so the list must find files that came later.
    const std::string name = "20160102T030405 - 20160102T030410.avi";
    std::vector<std::string> frames;
    {
        // The block ends the writer's life after finish(), before the program is asked to list or
        // play the file.
        MjpegAviWriter writer(program.dir() / name, 5, 64, 48);
        for (int i = 0; i < 4; ++i)
        {
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", TestSupport::testImage(64, 48, i), jpeg);
            writer.write(jpeg.data(), jpeg.size());
            // Kept as encoded, since playing must hand out the stored JPEGs unchanged and not
            // merely pictures that look alike.
            frames.emplace_back(jpeg.begin(), jpeg.end());
        }
        writer.finish();
    }
    const auto videos = json(httpRequest(program.port(), "GET", "/api/videos").body)->getArray("videos");
    ASSERT_EQ(videos->size(), 1u);
    EXPECT_EQ(videos->getObject(0)->getValue<int>("frames"), 4);
    EXPECT_DOUBLE_EQ(videos->getObject(0)->getValue<double>("fps"), 5);
    // 4 frames / 5 a second = 0.8 s.
    EXPECT_DOUBLE_EQ(videos->getObject(0)->getValue<double>("seconds"), 0.8);

    // Taken before connecting, so the time measured includes the whole wait for the frames and the
    // lower bound below holds however slow the connection is.
    const auto started = std::chrono::steady_clock::now();
    MjpegClient play(program.port(), "/play/20160102T030405%20-%2020160102T030410.avi");
    EXPECT_EQ(play.status(), 200);
    for (const std::string& frame : frames)
    {
        const auto part = play.next();
        ASSERT_TRUE(part);
        EXPECT_EQ(part->body, frame);
    }
    EXPECT_FALSE(play.next(std::chrono::seconds(10))) << "the stream ends with the video";
    // Paced at 5 frames a second: the fourth frame is due 0.6 s after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));

    // Well formed, but its end is one second later than the real file's, so a near match must not
    // be served.
    EXPECT_EQ(httpRequest(program.port(), "GET", "/play/20160102T030405%20-%2020160102T030411.avi").status,
              404);
    // %2F stands for a slash inside the name. WebProgram did write a web.properties, yet the
    // address serves videos only and must answer 404.
    EXPECT_EQ(httpRequest(program.port(), "GET", "/videos/..%2Fweb.properties").status, 404);
}

// Tries both spellings of the switch and the setting that turn the interface off. WebProgram
// cannot be used here, as its constructor throws when no listening line appears.
TEST(Web, CmdOnlyAndDisabledListenNowhere)
{
    for (const auto& [args, configuration] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-c"}, ""}, {{"--cmd-only"}, ""}, {{}, "http.enable = false"}})
    {
        TestSupport::TempDir dir;
        // A definite port, and not 0, tells the test where to knock; with 0 a listening program
        // could not be found.
        const std::uint16_t port = unusedPort();
        std::ofstream(dir / "web.properties") << "http.port = " << port << "\n" << configuration << "\n";
        std::vector<std::string> command{TestSupport::lumivexWithWeb(), "-f", dir / "web.properties"};
        command.insert(command.end(), args.begin(), args.end());
        TestSupport::ChildProcess child(command, dir.path(), {{"LUMIVEX_CAMERA", white}});
        child.write("picture\n");
        // The shell must work as usual without the interface. Waiting for its prompt also shows
        // that the program is up, so the failed request below is not just one sent too early.
        ASSERT_TRUE(child.waitForOutput("lumivex>", std::chrono::seconds(60), 2)) << child.err();
        // With nothing listening, the connection itself fails and throws; an error status from a
        // server would not satisfy this.
        EXPECT_THROW(httpRequest(port, "GET", "/"), Poco::Exception) << configuration;
        child.closeInput();
        const auto result = child.wait();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err.find("Web interface"), std::string::npos) << result.err;
    }
}

// Two starts that must end before any shell appears, with different exit statuses: 78 for a
// configuration that is refused, 69 for a port that is already in use.
TEST(Web, AnAddressThatCannotServeEndsTheStart)
{
    TestSupport::TempDir dir;
    // Sets an address open to other machines and no password, the pair that the message refuses.
    std::ofstream(dir / "open.properties") << "http.address = 0.0.0.0\n";
    const auto open = runWithWeb(dir, "open.properties");
    EXPECT_EQ(open.status, 78);
    EXPECT_NE(open.err.find("The web interface listens on 0.0.0.0 only with a password: set http.password"),
              std::string::npos)
        << open.err;

    // Listens from here to the end of the test, so the port is certain to be occupied while the
    // second program tries it.
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::ofstream(dir / "taken.properties") << "http.port = " << taken.address().port() << "\n";
    const auto busy = runWithWeb(dir, "taken.properties");
    EXPECT_EQ(busy.status, 69);
    EXPECT_NE(busy.err.find("Web interface could not listen on 127.0.0.1:" +
                            std::to_string(taken.address().port())),
              std::string::npos)
        << busy.err;
    EXPECT_EQ(busy.out.find("lumivex>"), std::string::npos) << "no shell without its web interface";
}

// The camera's path leads nowhere, yet the program starts and serves. The live stream falls back
// to a drawn picture, while requests for a real one, by snapshot or by POST, answer 503 with the
// reason.
TEST(Web, ALostCameraGivesNoSignalPicturesAndClearErrors)
{
    WebProgram program("/nonexistent/camera.avi");
    TestSupport::MjpegClient stream(program.port(), "/stream.mjpg");
    ASSERT_EQ(stream.status(), 200);
    double previous = 0;
    for (int i = 0; i < 2; ++i)
    {
        const auto part = stream.next();
        ASSERT_TRUE(part) << "a picture while the camera is lost";
        const cv::Mat image = decode(part->body);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image.cols, 640);
        EXPECT_LT(TestSupport::meanBrightness(image, cv::Rect(0, 0, 640, 480)), 90)
            << "the dark no-signal picture";
        const double stamp = Poco::NumberParser::parseFloat(part->headers.get("X-Timestamp", "0"));
        // The first part has no part before it, so two parts give one gap to measure.
        if (i > 0)
        {
            EXPECT_GT(stamp - previous, 0.5) << "about once a second";
        }
        previous = stamp;
    }
    EXPECT_EQ(program.status()->getObject("camera")->getValue<std::string>("state"), "lost");

    // Unlike the stream, a snapshot does not hand out the no-signal picture: a caller who asks for
    // one photo gets an error to act on.
    const auto snapshot = httpRequest(program.port(), "GET", "/snapshot.jpg");
    EXPECT_EQ(snapshot.status, 503);
    EXPECT_EQ(json(snapshot.body)->getValue<std::string>("error"), "Camera could not be opened!");
    const auto picture = httpRequest(program.port(), "POST", "/api/pictures",
                                     TestSupport::sameOriginJson(program.port()), "{}");
    EXPECT_EQ(picture.status, 503);
    EXPECT_EQ(json(picture.body)->getValue<std::string>("error"), "Camera could not be opened!");
}

// The page's button and the shell reach one watch; its events are listed as
// a picture and a clip each, served and played as their own bytes.
TEST(Web, TheMotionWatchStartsStopsAndItsEventsPlay)
{
    // Declared before the program, so it is removed only after the program that plays these images
    // has ended.
    TestSupport::TempDir frames;
    WebProgram program(crossingObject(frames), motionSettings);
    const std::uint16_t port = program.port();
    // Asks for the status anew at each call, so every use below sees the watch as it is at that
    // moment.
    const auto motion = [&] { return program.status()->getObject("motion"); };
    EXPECT_FALSE(motion()->getValue<bool>("on"));
    // Null, not an empty object, until a first event has been recorded.
    EXPECT_TRUE(motion()->isNull("last"));

    EXPECT_EQ(httpRequest(port, "POST", "/api/motion",
                          {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, "{}")
                  .status,
              403);
    EXPECT_FALSE(motion()->getValue<bool>("on"));
    // Starting twice is allowed: both answers are 200 with the watch on, and only changed tells
    // that the second request found it running.
    for (const bool changed : {true, false})
    {
        const auto started =
            httpRequest(port, "POST", "/api/motion", TestSupport::sameOriginJson(port), "{}");
        ASSERT_EQ(started.status, 200) << started.body;
        EXPECT_TRUE(json(started.body)->getValue<bool>("on"));
        EXPECT_EQ(json(started.body)->getValue<bool>("changed"), changed);
    }
    ASSERT_TRUE(TestSupport::waitFor([&] { return motion()->getValue<int>("events") >= 1; }))
        << program.process().err();

    // Held as one answer, because the camera repeats its scene and a later event could replace the
    // last one while the names are being checked.
    const Object::Ptr last = motion()->getObject("last");
    const std::string clip = last->getValue<std::string>("clip");
    const std::string picture = last->getValue<std::string>("picture");
    ASSERT_FALSE(clip.empty()) << last->getValue<std::string>("error");
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(last->getValue<std::string>("error"), "");
    EXPECT_GT(last->getValue<double>("largest"), 0.5);
    EXPECT_EQ(last->getValue<std::string>("clipUrl"), "/motion/" + clip);

    // A picture left without its clip (a disk that filled up) is an event too.
    const std::string lone = "IMG_20000101T000000Z.jpg";
    // A copy of a real picture under a much older name, with no clip beside it.
    Poco::File(program.dir() / ("events/" + picture)).copyTo(program.dir() / ("events/" + lone));
    const auto events = json(httpRequest(port, "GET", "/api/motion/events?size=500").body);
    const auto list = events->getArray("events");
    // A page of 500 must hold the whole list; otherwise the last entry below would not be the
    // oldest event.
    ASSERT_EQ(events->getValue<std::size_t>("total"), list->size());
    Object::Ptr listed;
    for (std::size_t i = 0; i < list->size(); ++i)
    {
        const Object::Ptr event = list->getObject(static_cast<unsigned>(i));
        // Found by its clip's name and not by its place, since newer events may have been added in
        // the meantime. The null check comes first, as the lone picture has no clip to ask for a
        // name.
        if (!event->isNull("clip") && event->getObject("clip")->getValue<std::string>("name") == clip)
            listed = event;
    }
    ASSERT_TRUE(listed) << "the last event is listed";
    EXPECT_EQ(listed->getObject("picture")->getValue<std::string>("name"), picture) << "with its own picture";
    // The list runs from newest to oldest, so the lone picture stands last. Without a clip, its
    // start is the time in its file name.
    const Object::Ptr oldest = list->getObject(static_cast<unsigned>(list->size() - 1));
    EXPECT_TRUE(oldest->isNull("clip"));
    EXPECT_EQ(oldest->getObject("picture")->getValue<std::string>("name"), lone);
    EXPECT_EQ(oldest->getValue<std::string>("started"), "2000-01-01T00:00:00Z");

    const auto image = httpRequest(port, "GET", "/motion/" + picture);
    EXPECT_EQ(image.headers.get("Content-Type", ""), "image/jpeg");
    EXPECT_EQ(image.body, TestSupport::readFile(program.dir() / ("events/" + picture)));
    EXPECT_EQ(decode(image.body).size(), cv::Size(320, 240));
    const std::string clipUrl = Poco::replace(clip, " ", "%20");
    const auto download = httpRequest(port, "GET", "/motion/" + clipUrl);
    EXPECT_EQ(download.headers.get("Content-Type", ""), "video/x-msvideo");
    EXPECT_EQ(download.body, TestSupport::readFile(program.dir() / ("events/" + clip)));

    // Reads the clip from disk beside the stream, so each part is compared with the stored frame
    // at the same place. The frame count then has to agree with the one in the status.
    MjpegAviReader reader(program.dir() / ("events/" + clip));
    MjpegClient play(port, "/play/motion/" + clipUrl);
    EXPECT_EQ(play.status(), 200);
    std::vector<unsigned char> frame;
    int played = 0;
    // The reader decides the length: a stream that ends early fails inside the loop, one that runs
    // on fails after it.
    while (reader.next(frame))
    {
        const auto part = play.next();
        ASSERT_TRUE(part) << "frame " << played;
        EXPECT_EQ(part->body, std::string(frame.begin(), frame.end())) << "frame " << played;
        ++played;
    }
    EXPECT_FALSE(play.next(std::chrono::seconds(10))) << "the stream ends with the clip";
    EXPECT_EQ(played, last->getValue<int>("clipFrames"));
    // Each frame answers the time the camera took it, one after the other.
    const auto times = TestSupport::frameTimes(program.dir() / ("events/" + clip));
    ASSERT_EQ(times.size(), static_cast<std::size_t>(played));
    for (int k = 0; k < played; ++k)
    {
        ASSERT_TRUE(times[k]) << k;
        // k == 0 is tested first, so times[-1] is never touched. Equal times fail too, as the
        // order must be strict.
        EXPECT_TRUE(k == 0 || *times[k] > *times[k - 1]) << k;
        // Frames are numbered from 0, so the last address is played - 1. The time is compared as
        // text in UTC down to the millisecond.
        const auto answer =
            httpRequest(port, "GET", "/motion/" + clipUrl + "/frames/" + std::to_string(k) + ".jpg");
        EXPECT_EQ(answer.headers.get("X-Frame-Time", ""),
                  Poco::DateTimeFormatter::format(Poco::Timestamp(*times[k]), "%Y-%m-%dT%H:%M:%S.%iZ"))
            << k;
    }

    // Each name must be unknown where it is asked for: a file outside the events, a picture one
    // second off the lone one, a clip that was never made, and the lone picture itself under the
    // address of ordinary pictures.
    for (const char* path :
         {"/motion/..%2Fweb.properties", "/motion/IMG_20000101T000001Z.jpg",
          "/play/motion/20000101T000000%20-%2020000101T000001.avi", "/pictures/IMG_20000101T000000Z.jpg"})
        EXPECT_EQ(httpRequest(port, "GET", path).status, 404) << path;

    // The mirror of the double start: the second stop is accepted and reports that nothing
    // changed.
    for (const bool changed : {true, false})
    {
        const auto stopped = httpRequest(port, "DELETE", "/api/motion", TestSupport::sameOriginJson(port));
        ASSERT_EQ(stopped.status, 200) << stopped.body;
        EXPECT_FALSE(json(stopped.body)->getValue<bool>("on"));
        EXPECT_EQ(json(stopped.body)->getValue<bool>("changed"), changed);
    }
    EXPECT_GE(motion()->getValue<int>("events"), 1) << "the events are remembered";
    EXPECT_EQ(program.quit().status, 0);
}

// A day deleted while an event is being recorded keeps the event and says
// so, by the time of its first motion: it has no files under its names yet.
TEST(Web, ADayDeletedDuringAnEventKeepsIt)
{
    // The picture keeps moving, so an event stays open long enough for the deletion to fall inside
    // it. The crossing object would leave pauses.
    WebProgram program(TestSupport::plainPipeline("ball", 320, 240), motionSettings);
    const std::uint16_t port = program.port();
    ASSERT_EQ(httpRequest(port, "POST", "/api/motion", TestSupport::sameOriginJson(port), "{}").status, 200);
    // The deletion must wait for inEvent; sent earlier, it would find no event to keep.
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return program.status()->getObject("motion")->getValue<bool>("inEvent"); }))
        << program.process().err();
    // Formatted in UTC, the clock that the event's name follows as well.
    const std::string today = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%d");
    const auto deleted =
        httpRequest(port, "DELETE", "/api/motion/events?day=" + today, TestSupport::sameOriginJson(port));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    const auto kept = json(deleted.body)->getArray("kept");
    ASSERT_EQ(kept->size(), 1u) << deleted.body;
    // The kept event is named by its start with the dashes taken out, so a day written 2030-05-06
    // has to give a name that begins with 20300506T.
    EXPECT_EQ(kept->getElement<std::string>(0).rfind(Poco::replace(today, "-", "") + "T", 0), 0u)
        << deleted.body;
    EXPECT_EQ(program.quit().status, 0);
}

// A page of another site whose name was made to lead here (DNS rebinding)
// drives nothing and reads nothing, with its own Origin or this server's;
// HEAD answers every GET route with its headers alone.
TEST(Web, AnotherHostNameDrivesNothingAndHeadAnswersEveryGet)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The long interval leaves room for one picture only during the test, so a second one counted
    // later would have been caused by a request.
    ASSERT_EQ(httpRequest(port, "POST", "/api/timelapses", TestSupport::sameOriginJson(port),
                          R"({"start": 0, "intervalSnap": 600000, "intervalCreate": 600000, "fps": 5})")
                  .status,
              201);
    // The first picture is awaited before the requests go out, which makes the count of 1 below a
    // settled number.
    ASSERT_TRUE(TestSupport::waitFor(
        [&] { return program.status()->getArray("timelapses")->getObject(0)->getValue<int>("taken") >= 1; }));
    const std::string rebound = "rebind.evil.example:" + std::to_string(port);
    // The second round sends this server's own origin with the foreign host name, so a check of
    // Origin alone would let it through; Host must be looked at too.
    for (const std::string& origin : {"http://" + rebound, "http://" + host})
    {
        for (const auto& [method, path] :
             std::vector<std::pair<std::string, std::string>>{{"POST", "/api/pictures"},
                                                              {"POST", "/api/timelapses"},
                                                              {"DELETE", "/api/timelapses/1"},
                                                              {"POST", "/api/motion"},
                                                              {"DELETE", "/api/motion"},
                                                              {"GET", "/stream.mjpg"},
                                                              {"GET", "/?action=stream"},
                                                              {"GET", "/snapshot.jpg"},
                                                              {"GET", "/api/status"},
                                                              {"GET", "/"}})
        {
            // A body that would start a timelapse under the right host name, so a refusal cannot
            // be blamed on its content. It is sent with every method for simplicity of the loop.
            const std::string body =
                R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 60000, "fps": 5})";
            // Written out by hand because the test needs a Host that differs from the address it
            // connects to.
            const auto reply = TestSupport::rawRequest(
                port, method + " " + path + " HTTP/1.1\r\nHost: " + rebound + "\r\nOrigin: " + origin +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
            // 421 is HTTP's answer for a request that reached a server not meant for that host.
            EXPECT_EQ(reply.status, 421) << method << " " << path << " from " << origin;
            EXPECT_EQ(reply.body.find("version"), std::string::npos) << path;
        }
    }
    const auto status = program.status();
    // Still exactly one: the POST added none and the DELETE of number 1 removed none.
    EXPECT_EQ(status->getArray("timelapses")->size(), 1u);
    EXPECT_FALSE(status->getObject("motion")->getValue<bool>("on"));
    EXPECT_EQ(status->getArray("timelapses")->getObject(0)->getValue<int>("taken"), 1) << "its first only";

    // /latest.jpg answers 200 only because the timelapse has saved a picture by now. /stream.mjpg
    // would run on without end for a GET, so its HEAD must stop after the headers.
    for (const char* path : {"/", "/page/app.js", "/snapshot.jpg", "/stream.mjpg", "/api/status",
                             "/api/pictures", "/api/videos", "/api/motion", "/latest.jpg"})
    {
        const auto head =
            TestSupport::rawRequest(port, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: " + host +
                                              "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_TRUE(head.body.empty()) << path;
        EXPECT_TRUE(head.headers.has("Content-Type")) << path;
    }
    EXPECT_EQ(program.quit().status, 0);
}

namespace
{
// The status line of the answer on an open connection, read up to its end.
std::string statusLine(Poco::Net::StreamSocket& socket)
{
    // Reads byte by byte and stops at the first line end, leaving the rest of the answer unread on
    // the socket. If the other side closes early, the loop ends and the text so far is returned; a
    // receive timeout throws.
    std::string text;
    char c;
    while (text.find("\r\n") == std::string::npos && socket.receiveBytes(&c, 1) == 1)
        text += c;
    return text.substr(0, text.find("\r\n"));
}
} // namespace

// Ten pages open at once, each with its live view and its one kept-alive
// connection, from addresses of their own, with the default limits: an
// eleventh still loads.
TEST(Web, TenOpenPagesLeaveRoomForAnEleventh)
{
    WebProgram program(white);
    const std::uint16_t port = program.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Keeps the connections open. The sockets are counted handles, so the copies pushed here hold
    // them after the loop's own variables are gone.
    std::vector<Poco::Net::StreamSocket> held;
    for (int page = 0; page < 10; ++page)
    {
        // Each page comes from its own loopback address, ending in 10 to 19, so limits per address
        // are not what is tested.
        const std::string from = "127.0.0." + std::to_string(10 + page);
        Poco::Net::StreamSocket stream = TestSupport::connectFrom(from, port);
        stream.setReceiveTimeout(Poco::Timespan(30, 0));
        // No Connection header: under HTTP/1.1 the connection then stays open after an answer, as
        // a browser's would.
        const std::string live = "GET /stream.mjpg HTTP/1.1\r\n" + host + "\r\n";
        stream.sendBytes(live.data(), static_cast<int>(live.size()));
        // Reading the status line makes sure the stream has been accepted before the next page is
        // opened, and so that all ten are running when they are counted.
        EXPECT_EQ(statusLine(stream), "HTTP/1.1 200 OK") << "live view " << page;
        Poco::Net::StreamSocket api = TestSupport::connectFrom(from, port);
        api.setReceiveTimeout(Poco::Timespan(30, 0));
        const std::string status = "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
        api.sendBytes(status.data(), static_cast<int>(status.size()));
        EXPECT_EQ(statusLine(api), "HTTP/1.1 200 OK") << "status " << page;
        held.push_back(stream);
        held.push_back(api);
    }
    // Counts the live views only; the ten idle connections for the status are not among them.
    EXPECT_EQ(program.status()->getValue<int>("streamClients"), 10);
    for (const char* path : {"/", "/page/app.js", "/page/style.css", "/api/status", "/api/pictures"})
        EXPECT_EQ(httpRequest(port, "GET", path).status, 200) << path;
    MjpegClient eleventh(port, "/stream.mjpg");
    EXPECT_EQ(eleventh.status(), 200);
    EXPECT_TRUE(eleventh.next());
    // Drops all twenty connections before the program is told to quit.
    held.clear();
    EXPECT_EQ(program.quit().status, 0);
}

// The login's cookie outlives a restart, since its key is kept on disk for
// its owner alone; a token gets in without ever being written to the log.
TEST(Web, LoginsOutliveARestartAndTokensAreNeverShown)
{
    // The key lies outside the programs' own folders, since each WebProgram gets a fresh one and a
    // key kept there would not reach the second run.
    TempDir keys;
    const std::string keyFile = keys / "web.key";
    const std::string token = "s3cr3t-token-for-the-hub-0123456789";
    const std::string configuration =
        "http.password = right\nhttp.key-file = " + keyFile + "\nhttp.tokens = " + token + "\n";
    // Sends one status request with the given Authorization and, if there is one, the cookie. A
    // fresh connection each time keeps the attempts independent of each other.
    const auto login =
        [](std::uint16_t port, const std::string& authorization, const std::string& cookie = "")
    {
        return TestSupport::rawRequest(
            port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nAuthorization: " + authorization + "\r\n" +
                      (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
    };
    const std::string right = TestSupport::basicAuth("lumivex", "right");
    std::string cookie;
    {
        WebProgram program(white, configuration);
        const auto reply = login(program.port(), right);
        ASSERT_EQ(reply.status, 200);
        cookie = reply.headers.get("Set-Cookie", "");
        // Cuts off the attributes after the first semicolon: a client sends back only the name and
        // value.
        cookie = cookie.substr(0, cookie.find(';'));
        ASSERT_EQ(cookie.rfind("lumivex-login=", 0), 0u) << cookie;
        EXPECT_EQ(program.quit().status, 0);
    }
    struct stat info;
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The mask keeps the permission bits alone, and 0600 is read and write for the owner with
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        WebProgram program(white, configuration);
        // Past its limit, an address's logins are checked only with the cookie.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(login(program.port(), TestSupport::basicAuth("lumivex", "guess")).status, 401);
        // After five wrong passwords even the right one is turned away with 429, so the limit is
        // applied before the password decides.
        EXPECT_EQ(login(program.port(), right).status, 429);
        // The same password passes at once with the cookie, which was issued by the first program
        // and is accepted by the second through the shared key file.
        EXPECT_EQ(login(program.port(), right, cookie).status, 200) << "the cookie of the run before";
        // A token is not held up by the limit that the wrong passwords reached: the right one
        // gives 200, and a wrong one 401 and not 429.
        EXPECT_EQ(login(program.port(), "Bearer " + token).status, 200);
        EXPECT_EQ(login(program.port(), "Bearer not-" + token).status, 401);
        const auto result = program.quit();
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.err.find("Web login refused from 127.0.0.1"), std::string::npos) << result.err;
        // The refused token contained the real one as its ending, so this also covers the log of a
        // refused login.
        EXPECT_EQ(result.err.find(token), std::string::npos) << result.err;
    }

    // A key others may read, and a token short enough to guess, end the start.
    TempDir dir;
    ::chmod(keyFile.c_str(), 0644);
    // The settings are those that worked above; only the key file's mode has changed, so the
    // refusal can come from nothing else.
    std::ofstream(dir / "open.properties") << configuration;
    const auto open = runWithWeb(dir, "open.properties");
    EXPECT_EQ(open.status, 78);
    EXPECT_NE(open.err.find("The web login key file must be a file that only its owner may read and write"),
              std::string::npos)
        << open.err;
    // This token has 15 characters, fewer than the 32 demanded; the one used above has 35.
    std::ofstream(dir / "short.properties") << "http.password = right\nhttp.tokens = short-token-123\n";
    const auto shortToken = runWithWeb(dir, "short.properties");
    EXPECT_EQ(shortToken.status, 78);
    EXPECT_NE(shortToken.err.find("Invalid setting http.tokens: a token must be at least 32"),
              std::string::npos)
        << shortToken.err;
    // The error names the setting and the rule but must not repeat the value, as even a refused
    // token stays out of the output.
    EXPECT_EQ(shortToken.err.find("short-token-123"), std::string::npos) << shortToken.err;
}
