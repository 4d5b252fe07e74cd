#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Upload
{
// Runs rclone as a child process with an argument list (never through a
// shell, so that no name of a file or remote is ever read as shell words),
// its input /dev/null and its output and errors caught in one pipe, of
// which only the last outputLimit bytes are kept: a chatty run cannot grow
// the program's memory. The child gets the usual signals back (the
// program's threads block SIGINT and SIGTERM for the shell) and none of the
// program's files. stop() kills a running child from another thread; every
// child is waited for, so none is left running or unreaped.
class Rclone
{
public:
    struct Result
    {
        int status = -1;      // the exit status; -1 when it could not start or was killed
        std::string output;   // the end of what it wrote on standard output and error
        bool stopped = false; // killed by stop()
    };

    explicit Rclone(std::string program = "rclone", std::size_t outputLimit = 64 * 1024);
    ~Rclone();
    Rclone(const Rclone&) = delete;
    Rclone& operator=(const Rclone&) = delete;

    // Runs the program with args and waits for its end. After stop() it
    // starts nothing and returns at once.
    Result run(const std::vector<std::string>& args);
    // Kills the running child, if any, and refuses later runs.
    void stop();

private:
    const std::string _program;
    const std::size_t _outputLimit;
    std::mutex _mutex;
    bool _stopped = false;
    pid_t _child = -1; // running and not yet reaped
};
} // namespace Upload
