/*
 * Checks which leftover temporary files a cleanup of one folder deletes, using real process ids
 * placed in the file names. One child process is kept alive and another is ended, so the names
 * carry a running, an ended and the test's own id. The result is checked three ways: the returned
 * count, the files left over and the exact log text.
 */
#include "timer/StaleTemporaries.h"

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using TestSupport::listDirectory;
using TestSupport::TempDir;

namespace
{
// A process id that was in use and is not any more.
pid_t endedProcess()
{
    // The child leaves by _exit, so it runs no exit handlers and flushes no buffers copied from
    // the test process. Without waitpid it would stay a zombie, whose id still counts as in use.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}
} // namespace

TEST(StaleTemporaries, RemovesThoseOfEndedProcessesOnly)
{
    TempDir dir;
    // This child sleeps in pause until the SIGKILL at the end of the test, so its id stays in use
    // throughout the cleanup.
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0)
    {
        ::pause();
        ::_exit(0);
    }
    // Ended while the first child still holds its id, so the two ids cannot be equal.
    const std::string ended = std::to_string(endedProcess());
    const std::string alive = std::to_string(running);
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> stale = {".IMG_20160102T030405Z.jpg." + ended + "-1.tmp",
                                            ".20160102T030405.avi." + ended + "-12.tmp",
                                            ".20160102.mp4." + ended + "-2.tmp"};
    std::vector<std::string> kept = {
        ".IMG_20160102T030406Z.jpg." + alive + "-1.tmp", // another instance's
        ".20160102T030405.avi." + self + "-3.tmp",       // this process's
        ".notes.txt." + ended + "-1.tmp",                // not a picture or a video
        ".IMG_20160102T030405Z.jpg." + ended + ".tmp",   // not our form
        ".keep",
        "IMG_20160102T030405Z.jpg",
    };
    for (const std::vector<std::string>* names : {&stale, const_cast<const std::vector<std::string>*>(&kept)})
        for (const std::string& name : *names)
            std::ofstream(dir / name) << "x";
    // Named as a stale temporary, but a link: not ours, left alone.
    const std::string link = ".IMG_20160102T030405Z.jpg." + ended + "-2.tmp";
    ::symlink("IMG_20160102T030405Z.jpg", (dir / link).c_str());
    // Added only after the loop above has written its files: a regular file under this name would
    // make symlink fail.
    kept.push_back(link);

    std::ostringstream log;
    EXPECT_EQ(Timer::removeStaleTemporaries(dir.path(), log), 3);
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    // The link counts among the files left, though not in the 3 returned, and the log reports it
    // as skipped.
    EXPECT_EQ(listDirectory(dir.path()), expected);
    // The log follows name order, not the order of the list: ".20160102.mp4" comes before
    // ".20160102T" because '.' sorts before 'T', and ".IMG_" comes last.
    EXPECT_EQ(log.str(), "Removed stale temporary " + dir / stale[2] + " (process " + ended +
                             " has ended)\n" + "Removed stale temporary " + dir / stale[1] + " (process " +
                             ended + " has ended)\n" + "Removed stale temporary " + dir / stale[0] +
                             " (process " + ended + " has ended)\n" + "Skipped symbolic link " + dir / link +
                             ": links inside the media folders are not followed\n");

    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    // A folder that does not exist gives 0 rather than an exception.
    EXPECT_EQ(Timer::removeStaleTemporaries(dir / "missing", log), 0);
}
