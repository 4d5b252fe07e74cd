#include "upload/Rclone.h"

#include "timer/Spawn.h"
#include "upload/Messages.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


namespace Upload
{
Rclone::Rclone(std::string program, std::size_t outputLimit)
    : _program(std::move(program)), _outputLimit(outputLimit)
{
}

Rclone::~Rclone()
{
    stop();
}

Rclone::Result Rclone::run(const std::vector<std::string>& args)
{
    Result result;
    std::vector<std::string> words{_program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
    {
        result.output = Messages::rcloneNotStarted + std::string(std::strerror(errno));
        return result;
    }
    Timer::Spawn child;
    // Nothing to read from us: a question (a password) gets the end of input.
    posix_spawn_file_actions_addopen(child.actions(), 0, "/dev/null", O_RDONLY, 0);
    // The same pipe for output and errors: rclone says what went wrong on
    // its standard error.
    posix_spawn_file_actions_adddup2(child.actions(), pipe[1], 1);
    posix_spawn_file_actions_adddup2(child.actions(), pipe[1], 2);
    int error = 0;
    {
        // Started under the lock: stop() either comes first and nothing
        // starts, or finds the child to kill.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped)
            error = -1;
        else
            error = child.spawn(_child, argv.data());
        if (error != 0)
            _child = -1;
    }
    ::close(pipe[1]);
    if (error != 0)
    {
        ::close(pipe[0]);
        result.stopped = error < 0;
        result.output = error < 0 ? std::string(Messages::rcloneKilled)
                                  : Messages::rcloneNotStarted + _program + ": " + std::strerror(error);
        return result;
    }
    char buffer[4096];
    while (true)
    {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
        if (result.output.size() > _outputLimit)
            result.output.erase(0, result.output.size() - _outputLimit);
    }
    ::close(pipe[0]);
    // Waited for without reaping first, and reaped under the lock: stop()
    // never kills a pid that a reaped child left free for another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(_child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    std::lock_guard<std::mutex> lock(_mutex);
    int status = 0;
    while (::waitpid(_child, &status, 0) < 0 && errno == EINTR)
    {
    }
    _child = -1;
    result.stopped = _stopped;
    if (_stopped)
        result.output = Messages::rcloneKilled;
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else
        result.output = Messages::rcloneSignal + std::to_string(WTERMSIG(status)) + ": " + result.output;
    return result;
}

void Rclone::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    // Not yet reaped (run() reaps it under this lock): its pid is still its
    // own.
    if (_child > 0)
        ::kill(_child, SIGKILL);
}
} // namespace Upload
