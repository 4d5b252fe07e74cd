// Films of timelapse pictures through the real program: the API, the
// shell, a kill, the daily films, and a timelapse running beside a render.
#include "tests/render/Film.h"
#include "tests/support/Http.h"
#include "tests/support/Process.h"
#include "tests/support/Sources.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <regex>

using Poco::JSON::Object;
using TestSupport::httpRequest;
using TestSupport::TempDir;
using TestSupport::waitFor;

namespace
{
const std::string camera = TestSupport::plainPipeline("white", 320, 240);

// The program with its web interface, in dir (which outlives it, so that a
// second start finds what the first left).
class Program
{
public:
    // Returns only once the web interface has announced itself, so a test can send requests at
    // once. The configuration asks for port 0, and the port really in use is read from the
    // program's error output.
    Program(const TempDir& dir, const std::string& configuration = "")
    {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the child that reads it starts.
        std::ofstream(dir / "web.properties") << "http.port = 0\n" << configuration << "\n";
        _process = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{TestSupport::lumivexWithWeb(), "-f", dir / "web.properties"}, dir.path(),
            std::map<std::string, std::optional<std::string>>{{"LUMIVEX_CAMERA", camera}});
        const std::regex listening("Web interface on http://127\\.0\\.0\\.1:([0-9]+)/");
        std::smatch match;
        std::string err;
        // match keeps iterators into err, so err lives outside the lambda and must not change
        // between the successful search and the use of match[1] below. Each poll assigns the whole
        // output afresh and searches that.
        if (!waitFor([&] { return std::regex_search(err = _process->err(), match, listening); }))
            throw std::runtime_error("no web interface: " + _process->err());
        port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    // wait() counts on the child ending once its input is closed. After a test has killed the
    // child and waited for it, both calls run again on a finished process.
    ~Program()
    {
        _process->closeInput();
        _process->wait();
    }
    TestSupport::ChildProcess& process() { return *_process; }

    // Hands back the reply unjudged, so that it serves refused asks too; idOf is the check for
    // those that must succeed.
    TestSupport::HttpReply post(const std::string& body) const
    {
        return httpRequest(port, "POST", "/api/renders", TestSupport::sameOriginJson(port), body);
    }
    Object::Ptr render(std::uint64_t id) const
    {
        // EXPECT and not ASSERT, because a gtest ASSERT can only return from a function that
        // returns void. The body is parsed whatever the status was.
        const auto reply = httpRequest(port, "GET", "/api/renders/" + std::to_string(id));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Poco::JSON::Parser().parse(reply.body).extract<Object::Ptr>();
    }
    // Polls until the render's state is one of states; its last record.
    Object::Ptr waitUntil(std::uint64_t id, const std::vector<std::string>& states,
                          const std::function<bool(const Object&)>& also = {}) const
    {
        // Also returned when the two minutes run out, so the caller has to check the state itself.
        // Callers that want "done" list the other final states as well, so that a failed render
        // ends the wait at once. An empty also sets no further condition.
        Object::Ptr last;
        waitFor(
            [&]
            {
                last = render(id);
                const std::string state = last->getValue<std::string>("state");
                return std::find(states.begin(), states.end(), state) != states.end() &&
                       (!also || also(*last));
            },
            std::chrono::seconds(120), std::chrono::milliseconds(50));
        return last;
    }

    // Stays 0 until the constructor has read the announced port.
    std::uint16_t port = 0;

private:
    // A pointer, because the child can be started only after its configuration file has been
    // written.
    std::unique_ptr<TestSupport::ChildProcess> _process;
};

Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// Gives 0 for a refused ask, whose body need not hold an id; the failed expectation has by then
// put that body in the test's output.
std::uint64_t idOf(const TestSupport::HttpReply& reply)
{
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.status == 201 ? json(reply.body)->getValue<std::uint64_t>("id") : 0;
}

// The films in dir, not their temporaries.
std::vector<std::string> films(const std::string& dir)
{
    std::vector<std::string> found;
    // A leading dot marks a file as hidden: 20160102.mp4 counts as a film, .20160102.mp4 does not.
    for (const std::string& name : TestSupport::listDirectory(dir)) // sorted
        if (name.find(".mp4") != std::string::npos && name[0] != '.')
            found.push_back(name);
    return found;
}

// A render that takes a while at any speed: 40 pictures scaled up to a
// large film, so that it can be caught running.
// Asks the shell for its renders until the answer holds line: the film is
// renamed into place a moment before its record says done.
bool rendersShow(TestSupport::ChildProcess& program, const std::string& line)
{
    // Looks at the output before asking again, so a line that is already there costs no command.
    // Otherwise every poll sends another "renders", and the output can hold the same listing many
    // times; a test that counts lines has to allow for that.
    return waitFor(
        [&]
        {
            if (program.out().find(line) != std::string::npos)
                return true;
            program.write("renders\n");
            return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300));
}

// Sorted so that the result can be compared directly with kept, which is written in the same
// order.
std::vector<std::string> hidden(const TempDir& dir)
{
    std::vector<std::string> names = RenderTest::hiddenFiles(dir.path() + "/");
    std::sort(names.begin(), names.end());
    return names;
}

// The hidden files of a working directory with no temporary.
const std::vector<std::string> kept{".pictures", ".render-journal"};

// Names no span and no length, so it takes every picture in the working directory's own .pictures.
// The tests that use it wait for framesDone above 0 before they cancel or kill.
const char* const slowRender = R"({"folder": ".", "width": 4096})";
} // namespace

// A span rendered through the API decodes as asked, is served whole and
// in parts, and its record can be forgotten while the film stays.
TEST(RenderProgram, ApiRendersASpanAndServesItWithRanges)
{
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    // The planted pictures are one second apart from 20160102T030405 on, so 30 of them end at
    // 030434 and the picture of 030410 is planted[5].
    const std::vector<std::string> planted = RenderTest::plant(dir / ".pictures/", 30);
    Program program(dir);

    // "-" leaves the end open. The span holds 25 pictures, but 1 second at 10 frames a second has
    // room for 10 frames, so the render has to choose among them and still keep the first and the
    // last.
    const std::uint64_t id =
        idOf(program.post(R"({"from": "20160102T030410", "to": "-", "seconds": 1, "fps": 10})"));
    const Object::Ptr done = program.waitUntil(id, {"done", "failed"});
    ASSERT_EQ(done->getValue<std::string>("state"), "done") << done->getValue<std::string>("reason");
    EXPECT_EQ(done->getValue<int>("framesDone"), 10);
    EXPECT_EQ(done->getValue<int>("framesTotal"), 10);
    EXPECT_EQ(done->getValue<std::string>("encoder"), "libx264");
    EXPECT_EQ(done->getValue<std::string>("folder"), ".");
    // The name carries the stamps of the first and last picture used, so the open end appears as
    // 030434.
    const std::string name = "20160102T030410_20160102T030434.mp4";
    EXPECT_EQ(done->getValue<std::string>("url"), "/renders/" + std::to_string(id) + "/" + name);

    const std::string path = dir / name;
    const RenderTest::Film film = RenderTest::decode(path);
    EXPECT_EQ(film.codec, "h264");
    EXPECT_EQ(film.pixelFormat, "yuv420p");
    EXPECT_EQ(film.frames, 10);
    // With the index ahead of the picture data, a player can start before the whole film has
    // arrived.
    EXPECT_TRUE(film.moovFirst);
    // The encoding loses detail, so the frames are held to be near their pictures and not equal to
    // them.
    EXPECT_LT(RenderTest::meanDifference(film.first, cv::imread(planted[5])), 6);
    EXPECT_LT(RenderTest::meanDifference(film.last, cv::imread(planted.back())), 6);

    const std::string bytes = TestSupport::readFile(path);
    const std::string url = done->getValue<std::string>("url");
    const auto whole = httpRequest(program.port, "GET", url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.get("Content-Type", ""), "video/mp4");
    EXPECT_EQ(whole.headers.get("Accept-Ranges", ""), "bytes");
    EXPECT_EQ(whole.body, bytes);
    const std::string size = std::to_string(bytes.size());
    // from and length cut the expected bytes out of the file. Both ends of a range are included,
    // so 100-199 is 100 bytes. A range without an end runs to the last byte, and one without a
    // start counts from the end: in a file of 1000 bytes, -5 means 995-999.
    const struct
    {
        std::string range;
        std::string contentRange;
        std::size_t from;
        std::size_t length;
    } parts[] = {
        {"bytes=100-199", "bytes 100-199/" + size, 100, 100},
        {"bytes=" + std::to_string(bytes.size() - 10) + "-",
         "bytes " + std::to_string(bytes.size() - 10) + "-" + std::to_string(bytes.size() - 1) + "/" + size,
         bytes.size() - 10, 10},
        {"bytes=-5",
         "bytes " + std::to_string(bytes.size() - 5) + "-" + std::to_string(bytes.size() - 1) + "/" + size,
         bytes.size() - 5, 5},
    };
    for (const auto& part : parts)
    {
        const auto reply = httpRequest(program.port, "GET", url, {{"Range", part.range}});
        EXPECT_EQ(reply.status, 206) << part.range;
        EXPECT_EQ(reply.headers.get("Content-Range", ""), part.contentRange);
        EXPECT_EQ(reply.body, bytes.substr(part.from, part.length)) << part.range;
    }
    // Offsets start at 0, so a range that begins at the size lies just past the last byte and
    // nothing can be served.
    const auto outside = httpRequest(program.port, "GET", url, {{"Range", "bytes=" + size + "-"}});
    EXPECT_EQ(outside.status, 416);
    EXPECT_EQ(outside.headers.get("Content-Range", ""), "bytes */" + size);
    EXPECT_EQ(httpRequest(program.port, "GET", "/renders/" + std::to_string(id) + "/other.mp4").status, 404);

    const auto list = httpRequest(program.port, "GET", "/api/renders");
    EXPECT_EQ(json(list.body)->getArray("renders")->size(), 1u);
    const auto forgotten = httpRequest(program.port, "DELETE", "/api/renders/" + std::to_string(id),
                                       TestSupport::sameOriginJson(program.port));
    EXPECT_EQ(forgotten.status, 200);
    // A finished render answers "removed"; one that is queued or running answers "cancelled", as
    // the cancel test expects.
    EXPECT_TRUE(json(forgotten.body)->has("removed"));
    EXPECT_EQ(httpRequest(program.port, "GET", "/api/renders/" + std::to_string(id)).status, 404);
    EXPECT_TRUE(Poco::File(path).exists());
    // The AVI listing is as it was.
    EXPECT_EQ(httpRequest(program.port, "GET", "/api/videos").status, 200);
}

// Each ask is wrong in one way, and error is only a fragment that must occur somewhere in the
// reply's body. The three planted pictures all belong to 20160102, so spans in 2017 or on 20160103
// are well formed but empty.
TEST(RenderProgram, BadAsksAreRefusedWithTheirReason)
{
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    RenderTest::plant(dir / ".pictures/", 3);
    // A folder that exists without pictures answers 400, while one that does not exist answers
    // 404; the table has a case of each.
    Poco::File(dir / "20160101T000000Z-empty/.pictures").createDirectories();
    Program program(dir);
    const struct
    {
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {R"({"from": "20170101T000000"})", 400,
         "No picture in the span: .pictures/ from 20170101T000000 to -"},
        {R"({"folder": "20160101T000000Z-empty"})", 400, "No picture in the span"},
        {R"({"day": "20160103"})", 400, "No picture in the span"},
        {R"({"day": "2016-01-02"})", 400, "Not a UTC day"},
        {R"({"from": "yesterday"})", 400, "Not a UTC stamp"},
        {R"({"seconds": "ten"})", 400, "seconds"},
        {R"({"seconds": 0})", 400, "more than 0 seconds"},
        {R"({"every": -2})", 400, "every"},
        {R"({"every": 2, "seconds": 5})", 400, "not both"},
        {R"({"fps": 1000})", 400, "frame rate"},
        {R"({"width": 8})", 400, "width"},
        {R"({"folder": "../etc"})", 400, "timelapse folder"},
        {R"({"folder": "20160101T000000Z-missing"})", 404, "No such timelapse folder"},
    };
    for (const auto& c : cases)
    {
        const auto reply = program.post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.body << " " << reply.body;
    }
    EXPECT_EQ(httpRequest(program.port, "GET", "/api/renders/7").status, 404);
    EXPECT_EQ(httpRequest(program.port, "DELETE", "/api/renders/7", TestSupport::sameOriginJson(program.port))
                  .status,
              404);
    // A refused ask must not leave a record behind, so after the whole table the list is still
    // empty.
    EXPECT_EQ(json(httpRequest(program.port, "GET", "/api/renders").body)->getArray("renders")->size(), 0u);
}

// A cancel through the API, of a running render and of one queued behind
// it, leaves no film and no temporary; a timelapse running beside the
// render keeps every picture.
TEST(RenderProgram, CancelLeavesNothingAndATimelapseBesideKeepsEveryPicture)
{
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    RenderTest::plant(dir / ".pictures/", 40);
    Program program(dir);
    // One intervalCreate spans 3600 snaps, far more than the test lasts, so the timelapse does
    // little here but take pictures.
    const auto started =
        httpRequest(program.port, "POST", "/api/timelapses", TestSupport::sameOriginJson(program.port),
                    R"({"start": 0, "intervalSnap": 1000, "intervalCreate": 3600000, "fps": 10})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string folder = json(started.body)->getValue<std::string>("folder");

    // A film made whole beside it first, for a few of its pictures.
    const std::uint64_t beside = idOf(program.post(R"({"folder": ".", "width": 1920})"));
    EXPECT_EQ(program.waitUntil(beside, {"done", "failed", "cancelled"})->getValue<std::string>("state"),
              "done");
    // Asks for the status anew at each call, so that a wait can watch the count rise. The
    // timelapse started above is the only one, hence index 0.
    const auto taken = [&]
    {
        const Object::Ptr status = json(httpRequest(program.port, "GET", "/api/status").body);
        return status->getArray("timelapses")->getObject(0);
    };
    EXPECT_TRUE(waitFor([&] { return taken()->getValue<int>("taken") >= 2; }));

    const std::uint64_t running = idOf(program.post(slowRender));
    const std::uint64_t queued = idOf(program.post(R"({"folder": ".", "to": "20160102T030410"})"));
    // A frame has to be done before the cancel, so that it meets a render in the middle of its
    // work and not one that has just begun.
    program.waitUntil(running, {"running"},
                      [](const Object& record) { return record.getValue<int>("framesDone") > 0; });
    // Renders run one at a time, so the short second one is still waiting while the first works.
    EXPECT_EQ(program.render(queued)->getValue<std::string>("state"), "queued");
    // The queued render goes first: were the running one cancelled before it, the queued one could
    // start and would no longer be cancelled while waiting.
    for (const std::uint64_t id : {queued, running})
    {
        const auto reply = httpRequest(program.port, "DELETE", "/api/renders/" + std::to_string(id),
                                       TestSupport::sameOriginJson(program.port));
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(json(reply.body)->has("cancelled")) << reply.body;
    }
    // The reply to a cancel may come before the render has stopped, so the final state is waited
    // for. "done" and "failed" are listed so that a wrong ending shows at once.
    for (const std::uint64_t id : {queued, running})
    {
        const Object::Ptr record = program.waitUntil(id, {"cancelled", "done", "failed"});
        EXPECT_EQ(record->getValue<std::string>("state"), "cancelled");
        EXPECT_FALSE(record->has("url"));
    }
    EXPECT_EQ(films(dir.path()), std::vector<std::string>{"20160102T030405_20160102T030444.mp4"});
    EXPECT_EQ(hidden(dir), kept);

    // The timelapse ran beside it at its own pace.
    const Object::Ptr timelapse = taken();
    EXPECT_EQ(timelapse->getValue<int>("skipped"), 0);
    EXPECT_EQ(timelapse->getValue<int>("failed"), 0);
    // The timelapse has a folder of its own under dir, so none of the 40 planted pictures is in
    // this count.
    EXPECT_EQ(TestSupport::listDirectory(dir / (folder + "/.pictures")).size(),
              static_cast<std::size_t>(timelapse->getValue<int>("taken")));
}

// A kill mid-render leaves no film, and the next start removes the
// temporary and lists the render as not done.
TEST(RenderProgram, AKillMidRenderIsListedAsNotDoneAtTheNextStart)
{
    // Declared outside the block below, because both programs work in this directory and the
    // second must find what the first left.
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    RenderTest::plant(dir / ".pictures/", 40);
    std::uint64_t id = 0;
    {
        Program program(dir);
        id = idOf(program.post(slowRender));
        program.waitUntil(id, {"running"},
                          [](const Object& record) { return record.getValue<int>("framesDone") > 0; });
        // SIGKILL cannot be caught, so the program gets no chance to tidy up. Waiting for its end
        // makes sure that nothing more is written before the directory is looked at.
        program.process().signal(SIGKILL);
        program.process().wait();
    }
    EXPECT_EQ(films(dir.path()), std::vector<std::string>());
    // One more hidden file than a directory at rest has; the next start is what brings the number
    // back to kept.
    EXPECT_EQ(hidden(dir).size(), kept.size() + 1) << "the killed render's temporary";
    Program again(dir);
    // The id given by the first program still finds the render in the second, so records and their
    // numbers outlive the process.
    const Object::Ptr record = again.render(id);
    EXPECT_EQ(record->getValue<std::string>("state"), "failed");
    EXPECT_EQ(record->getValue<std::string>("reason"), "not done: the program ended");
    EXPECT_EQ(films(dir.path()), std::vector<std::string>());
    EXPECT_EQ(hidden(dir), kept);
}

// The same renders asked for by typed commands. Answers to a command are looked for in the output,
// while the reason for an empty span is found in the error output.
TEST(RenderProgram, ShellRendersAndListsThem)
{
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    RenderTest::plant(dir / ".pictures/", 30);
    TestSupport::ChildProcess program({TestSupport::lumivexBinary(), "-c"}, dir.path(),
                                      {{"LUMIVEX_CAMERA", camera}});
    program.write("render . 20160102T030405 20160102T030424 0.5\n");
    ASSERT_TRUE(program.waitForOutput("Render 1 queued: 20160102T030405_20160102T030424.mp4",
                                      std::chrono::seconds(60)))
        << program.out() << program.err();
    // Half a second gives 12 frames, so a command that names no rate gets 24 a second. The span
    // from 030405 to 030424 holds 20 pictures, enough to fill them.
    ASSERT_TRUE(rendersShow(program, "Render 1: done, . 20160102T030405 20160102T030424, 12/12 frames, "
                                     "libx264: 20160102T030405_20160102T030424.mp4"))
        << program.out();
    // Three commands in one write: an open span that is good, a span after the last picture, and
    // one without its seconds. Only the first may be queued, as Render 2.
    program.write("render . - - 1\nrender . 20200101T000000 - 1\nrender . - -\n");
    EXPECT_TRUE(program.waitForOutput("Render 2 queued: 20160102T030405_20160102T030434.mp4",
                                      std::chrono::seconds(60)));
    EXPECT_TRUE(
        program.waitForOutput("Usage: 'render <folder> <from> <to> <seconds>'", std::chrono::seconds(60)));
    // Nothing has waited for Render 2, so the program may be told to quit with a render still at
    // hand and must end with status 0 all the same.
    program.write("quit\n");
    program.closeInput();
    const auto result = program.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("No picture in the span: .pictures/ from 20200101T000000 to -"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(RenderTest::decode(dir / "20160102T030405_20160102T030424.mp4").frames, 12);
}

// With daily films on, the first picture of a new UTC day queues the film of
// the day before, once.
TEST(RenderProgram, AFinishedDayGetsItsFilm)
{
    TempDir dir;
    Poco::File(dir / ".pictures").createDirectories();
    // All 20 pictures are of 2016-01-02, so the first one the camera adds belongs to a later UTC
    // day and closes that day.
    RenderTest::plant(dir / ".pictures/", 20);
    std::ofstream(dir / "daily.properties") << "timelapse.daily-render = true\n";
    TestSupport::ChildProcess program({TestSupport::lumivexBinary(), "-c", "-f", dir / "daily.properties"},
                                      dir.path(), {{"LUMIVEX_CAMERA", camera}});
    // The same four numbers as in the API's timelapse: start, intervalSnap, intervalCreate and
    // fps. Started from the shell, this one adds its pictures to the planted ones in .pictures.
    program.write("timelapse 0 1000 3600000 10\n");
    ASSERT_TRUE(waitFor([&] { return Poco::File(dir / "20160102.mp4").exists(); })) << program.err();
    // More pictures of today queue nothing more.
    ASSERT_TRUE(waitFor([&] { return TestSupport::listDirectory(dir / ".pictures").size() >= 23; }));
    // Asked for only after those pictures, so that the listing would also show a second render if
    // there were one; the check for "Render 2" below rests on this order.
    ASSERT_TRUE(rendersShow(program, "Render 1: done")) << program.out();
    program.write("quit\n");
    program.closeInput();
    const auto result = program.wait();
    EXPECT_EQ(TestSupport::occurrences(result.out, "Render 2"), 0u) << result.out;
    EXPECT_EQ(TestSupport::occurrences(result.err, "the film of a finished day is queued: 20160102.mp4"), 1u)
        << result.err;
    const RenderTest::Film film = RenderTest::decode(dir / "20160102.mp4");
    // One frame for each picture of the finished day, and none for the pictures taken since.
    EXPECT_EQ(film.frames, 20);
}
