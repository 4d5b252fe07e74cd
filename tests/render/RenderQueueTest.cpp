/*
 * Exercises a render queue over a folder of forty planted pictures: order and priority,
 * cancelling, refused requests, and what a later start makes of the journal after a shutdown or a
 * kill. The fixture builds the queue in start() with a callback that files the states told for a
 * render under its id, then hands the record on to the test's own callback. Tests wait either on
 * those told states or on the queue's own records. The callback may run on the render thread, so
 * the shared states are guarded by a mutex and the counters in the tests are atomic.
 */
#include "render/RenderQueue.h"

#include "tests/render/Film.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using Render::Record;
using Render::RenderQueue;
using Render::State;
using TestSupport::TempDir;
using TestSupport::waitFor;

namespace
{
bool exists(const std::string& path)
{
    return Poco::File(path).exists();
}

// Log lines; once armed, the line of a skipped picture waits for go.
class HoldingChannel : public Poco::Channel
{
public:
    // Runs on the thread that logs, so waiting here stops the render itself in the middle of its
    // work. The wait ends after 90 seconds at the latest, so a test that goes wrong fails rather
    // than hangs. If go is set before the wait begins it stays signalled, and the wakeup is not
    // lost.
    void log(const Poco::Message& message) override
    {
        if (armed && message.getText().find("skipped picture") != std::string::npos)
        {
            // Set before waiting, so that a test seeing held knows the render is at the picture
            // and cannot go on to its end.
            held = true;
            go.tryWait(90000);
        }
    }
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    Poco::Event go;
};

// A queue over a folder of planted pictures, with what its records went
// through.
class RenderQueueTest : public ::testing::Test
{
protected:
    // Poco keeps loggers by name for the whole process, so the logger outlives the fixture and
    // each test has to put in its own channel.
    RenderQueueTest() : _log(new HoldingChannel), _logger(Poco::Logger::get("RenderQueueTest"))
    {
        _logger.setChannel(_log);
        _pictures = _dir / "pictures";
        Poco::File(_pictures).createDirectories();
        RenderTest::plant(_pictures + "/", 40, 64, 48);
    }

    // Tests that start again call _queue.reset() first: the new queue is built before the
    // assignment lets go of the old one, and two queues would otherwise share one journal.
    void start(std::function<void(const Record&)> changed = {})
    {
        RenderQueue::Config config;
        config.journal = _dir / ".render-journal";
        config.preset = "ultrafast";
        config.changed = [this, changed](const Record& record)
        {
            {
                // The lock ends with this block, before the test's callback runs. That callback
                // may call cancel() or records(), and a further notification on the same thread
                // would lock up on a mutex that is not recursive.
                std::lock_guard<std::mutex> lock(_mutex);
                _states[record.id].push_back(record.state);
            }
            if (changed)
                changed(record);
        };
        _queue = std::make_unique<RenderQueue>(config, _logger);
    }

    Render::Request request(const std::string& name)
    {
        Render::Request request;
        request.span.folder = _pictures;
        request.output = _dir / name;
        request.fps = 10;
        return request;
    }

    // Asks the queue's record, which says nothing about whether the callback has been told yet.
    // Tests that go on to look at states() wait with toldEnded() instead. An unknown id counts as
    // not ended.
    bool ended(std::uint64_t id) const
    {
        const auto record = _queue->record(id);
        return record && record->state != State::queued && record->state != State::running;
    }

    // The end of the render has been told.
    bool toldEnded(std::uint64_t id)
    {
        const std::vector<State> seen = states(id);
        return !seen.empty() && seen.back() != State::queued && seen.back() != State::running;
    }

    std::vector<State> states(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // An id not told of yet gets an empty list here, which toldEnded() reads as not ended.
        return _states[id];
    }

    TempDir _dir;
    std::string _pictures;
    Poco::AutoPtr<HoldingChannel> _log;
    Poco::Logger& _logger;
    std::mutex _mutex;
    std::map<std::uint64_t, std::vector<State>> _states;
    // Declared last so that it is destroyed first: a queue that is going still calls the callback,
    // which uses the mutex, the states and the log above.
    std::unique_ptr<RenderQueue> _queue;
};

TEST_F(RenderQueueTest, RendersOneAtATimeAtLowPriority)
{
    // -100 lies outside the range of nice values, -20 to 19, so a callback that never ran cannot
    // pass for a result.
    std::atomic<int> nice{-100};
    std::atomic<int> ioClass{-1};
    std::atomic<long> mostRunning{0};
    std::atomic<int> estimates{0};
    start(
        [&](const Record& record)
        {
            if (record.state != State::running)
                return;
            // The time left is known once a frame is done.
            if (record.framesDone > 0 && record.framesDone < record.framesTotal)
                estimates += record.secondsLeft >= 0 ? 1 : -1000;
            // On Linux the nice value and the I/O priority belong to a thread, so they are asked
            // for by thread id, from within the callback while the render runs.
            const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
            nice = ::getpriority(PRIO_PROCESS, thread);
            const long priority = ::syscall(SYS_ioprio_get, 1, static_cast<int>(thread));
            // The class sits above the low 13 bits: the idle class, 3, at level 0 is 3 << 13 =
            // 24576, and 24576 >> 13 gives 3 again.
            ioClass = priority < 0 ? -1 : static_cast<int>(priority >> 13);
            const std::vector<Record> all = _queue->records();
            mostRunning = std::max<long>(mostRunning, std::count_if(all.begin(), all.end(),
                                                                    [](const Record& r)
                                                                    { return r.state == State::running; }));
        });
    Render::Request everyOther = request("a.mp4");
    everyOther.selection.kind = Render::Selection::Kind::everyNth;
    everyOther.selection.n = 2;
    Render::Request fit = request("b.mp4");
    fit.selection.kind = Render::Selection::Kind::fitLength;
    fit.selection.seconds = 1.5;
    const Record a = _queue->add(everyOther);
    const Record b = _queue->add(fit);
    EXPECT_EQ(a.state, State::queued);
    EXPECT_LT(a.id, b.id);
    ASSERT_TRUE(waitFor([&] { return toldEnded(a.id) && toldEnded(b.id); }));

    for (const Record& record : {*_queue->record(a.id), *_queue->record(b.id)})
    {
        EXPECT_EQ(record.state, State::done) << record.reason;
        EXPECT_EQ(record.encoder, "libx264");
        EXPECT_EQ(record.framesDone, record.framesTotal);
        // -1 stands for no estimate, which is also what a finished render has.
        EXPECT_EQ(record.secondsLeft, -1);
        const std::vector<State> seen = states(record.id);
        // Told in order, each frame while running; queued may be passed
        // over when the thread took the render first.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GE(std::count(seen.begin(), seen.end(), State::running), record.framesTotal);
        EXPECT_EQ(seen.back(), State::done);
    }
    // Every second one of 40 pictures makes 20 frames; below, 1.5 seconds at 10 frames a second
    // make 15.
    EXPECT_EQ(_queue->record(a.id)->framesTotal, 20);
    EXPECT_EQ(RenderTest::decode(_dir / "a.mp4").frames, 20);
    EXPECT_EQ(RenderTest::decode(_dir / "b.mp4").frames, 15);

    EXPECT_EQ(mostRunning, 1);
    // A frame without an estimate takes 1000 off the sum. At one call a frame the others add at
    // most 19 + 14 = 33, so a single missing estimate turns the sum negative.
    EXPECT_GT(estimates, 0);
    EXPECT_EQ(nice, 19);
    // An emulator without the I/O priority calls answers -1: nothing to see.
    if (ioClass != -1)
    {
        EXPECT_EQ(ioClass, 3) << "not in the idle I/O class";
    }
}

TEST_F(RenderQueueTest, CancelsQueuedAndRunningRendersLeavingNoFile)
{
    // The first render to reach its third frame, the first queued, is
    // cancelled from its own progress.
    std::atomic<std::uint64_t> cancelled{0};
    start(
        [&](const Record& record)
        {
            // Fresh on each call, because a failed exchange overwrites it with the id already
            // stored. The exchange succeeds just once, from 0, so a second render reaching its
            // third frame would not be cancelled too.
            std::uint64_t none = 0;
            if (record.state == State::running && record.framesDone == 3 &&
                cancelled.compare_exchange_strong(none, record.id))
                _queue->cancel(record.id);
        });
    const Record running = _queue->add(request("running.mp4"));
    const Record queued = _queue->add(request("queued.mp4"));
    EXPECT_TRUE(_queue->cancel(queued.id));
    ASSERT_TRUE(waitFor([&] { return toldEnded(running.id) && toldEnded(queued.id); }));

    for (const std::uint64_t id : {running.id, queued.id})
    {
        EXPECT_EQ(_queue->record(id)->state, State::cancelled);
        EXPECT_EQ(_queue->record(id)->reason, "cancelled");
    }
    EXPECT_EQ(cancelled, running.id);
    // Cancelled at frame 3, the render may finish the frame it is on, but no more.
    EXPECT_LE(_queue->record(running.id)->framesDone, 4);
    EXPECT_EQ(states(queued.id).front(), State::queued);
    EXPECT_FALSE(exists(_dir / "running.mp4"));
    EXPECT_FALSE(exists(_dir / "queued.mp4"));
    // The journal is itself a hidden file in this folder; with nothing beside it, no temporary of
    // a cancelled film is left.
    EXPECT_EQ(RenderTest::hiddenFiles(_dir.path()), std::vector<std::string>{".render-journal"});
    // Cancelling reports false for a render that has already ended, and for an id never given.
    EXPECT_FALSE(_queue->cancel(queued.id));
    EXPECT_FALSE(_queue->cancel(999));
}

TEST_F(RenderQueueTest, RefusesAnEmptySpanAtOnce)
{
    start();
    Render::Request empty = request("empty.mp4");
    empty.span.from = "20170101T000000";
    try
    {
        _queue->add(empty);
        ADD_FAILURE() << "an empty span was queued";
    }
    catch (const Poco::InvalidArgumentException& e)
    {
        EXPECT_NE(e.displayText().find("No picture in the span"), std::string::npos) << e.displayText();
    }
    Render::Request badWidth = request("wide.mp4");
    badWidth.width = 9000;
    EXPECT_THROW(_queue->add(badWidth), Poco::InvalidArgumentException);
    // Both refusals happen inside add(), before a record is made, so nothing is listed as failed
    // either.
    EXPECT_TRUE(_queue->records().empty());
}

TEST_F(RenderQueueTest, RendersNotDoneWhenTheProgramEndsAreListedAtTheNextStart)
{
    // The second render holds its thread at an unreadable picture, the
    // skip's log line waiting until the queue, going, has told that the
    // render is not done: it still runs then.
    std::atomic<std::uint64_t> holdAt{0};
    start(
        [&](const Record& record)
        {
            if (record.id == holdAt && record.state == State::failed)
                _log->go.set();
        });
    const Record finished = _queue->add(request("finished.mp4"));
    ASSERT_TRUE(waitFor([&] { return ended(finished.id); }));
    std::ofstream(_pictures + "/IMG_20160102T030407Z.jpg") << "not a JPEG";
    _log->armed = true;
    Render::Request other = request("interrupted.mp4");
    // Differs from the 10 that request() sets, so that finding 1 after the restart shows that the
    // journal kept this request's own value.
    other.fps = 1;
    // Can be set after add() returns, since the callback compares it at the failure, and that
    // comes with the reset below.
    holdAt = _queue->add(other).id;
    const Record interrupted = *_queue->record(holdAt);
    const Record waiting = _queue->add(request("waiting.mp4"));
    // Without this wait the queue could be ended before the render reached the unreadable picture,
    // and the test would no longer cover a render under way.
    ASSERT_TRUE(waitFor([&] { return _log->held.load(); }));
    _queue.reset();
    EXPECT_EQ(states(interrupted.id).back(), State::failed);
    // No running in between: the one render thread was held by the other film.
    EXPECT_EQ(states(waiting.id), (std::vector<State>{State::queued, State::failed}));
    // What a kill in the middle of the render would have left.
    const pid_t ended = ::fork();
    // The child is there just for its process id, which after the wait belongs to no running
    // process. _exit leaves without running the destructors and exit handlers copied from the
    // parent.
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // Named like the temporary of a render, with the id of the ended process in it, so the next
    // start has a leftover to clear away.
    std::ofstream(_dir / (".interrupted.mp4." + std::to_string(ended) + "-1.tmp")) << "half a film";

    // The second round reads what the first one left in the journal, so a start that dropped or
    // changed records while loading would show up there.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE("start " + std::to_string(run + 2));
        start();
        const std::vector<Record> records = _queue->records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].id, finished.id);
        EXPECT_EQ(records[0].state, State::done);
        EXPECT_EQ(records[0].encoder, "libx264");
        EXPECT_EQ(records[0].request.output, _dir / "finished.mp4");
        for (const Record& record : {records[1], records[2]})
        {
            EXPECT_EQ(record.state, State::failed);
            EXPECT_EQ(record.reason, "not done: the program ended");
        }
        EXPECT_EQ(records[1].id, interrupted.id);
        EXPECT_EQ(records[1].request.fps, 1);
        EXPECT_EQ(records[2].id, waiting.id);
        _queue.reset();
    }
    EXPECT_TRUE(exists(_dir / "finished.mp4"));
    EXPECT_FALSE(exists(_dir / "interrupted.mp4"));
    EXPECT_FALSE(exists(_dir / "waiting.mp4"));
    EXPECT_EQ(RenderTest::hiddenFiles(_dir.path()), std::vector<std::string>{".render-journal"});

    // A record removed stays removed; its id, the highest, is not given
    // again.
    start();
    EXPECT_TRUE(_queue->remove(waiting.id));
    EXPECT_FALSE(_queue->remove(waiting.id));
    _queue.reset();
    start();
    ASSERT_EQ(_queue->records().size(), 2u);
    EXPECT_EQ(_queue->records()[1].id, interrupted.id);
    EXPECT_GT(_queue->add(request("new.mp4")).id, waiting.id);
}

// A kill in the middle of a render: no film, and at the next start no
// temporary and the render listed as not done.
TEST_F(RenderQueueTest, AKilledRenderLeavesNothingAndIsListedAsNotDone)
{
    const std::string started = _dir / "started";
    // Forked before start(), while the fixture has no render thread: a fork copies just the
    // calling thread, so a queue made earlier would have no thread in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child renders until its third frame, says so and waits there
        // to be killed.
        start(
            [&](const Record& record)
            {
                if (record.state == State::running && record.framesDone == 3)
                {
                    // The parent looks for the file's existence, not its content.
                    std::ofstream(started) << "3";
                    for (;;)
                        ::pause();
                }
            });
        _queue->add(request("killed.mp4"));
        // The child must not leave the test body, or it would run the fixture's destructors and
        // the remaining tests as a second copy of the program.
        for (;;)
            ::pause();
    }
    // Kept rather than asserted at once, so that the child is killed and reaped even when it never
    // reached its third frame.
    const bool renderStarted = waitFor([&] { return exists(started); });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(renderStarted);
    // The film's temporary, written by the child, is still there.
    const std::string temporary = ".killed.mp4." + std::to_string(child) + "-";
    const std::vector<std::string> hidden = RenderTest::hiddenFiles(_dir.path());
    // The journal and the one temporary, whose name carries the child's process id.
    EXPECT_EQ(hidden.size(), 2u);
    EXPECT_EQ(std::count_if(hidden.begin(), hidden.end(),
                            [&](const std::string& name)
                            { return name.compare(0, temporary.size(), temporary) == 0; }),
              1);

    start();
    const std::vector<Record> records = _queue->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::failed);
    EXPECT_EQ(records[0].reason, "not done: the program ended");
    EXPECT_FALSE(exists(_dir / "killed.mp4"));
    EXPECT_EQ(RenderTest::hiddenFiles(_dir.path()), std::vector<std::string>{".render-journal"});
}
} // namespace
