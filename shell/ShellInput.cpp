/*
 * Merges standard input and the termination signals into one series of results for a single
 * waiting thread. The constructor blocks SIGINT and SIGTERM and opens a descriptor for them, which
 * readLine polls beside standard input and waitForSignal polls alone. Input gathers in a buffer
 * from which whole lines are cut, so one read may serve several calls.
 */
#include "shell/ShellInput.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

ShellInput::ShellInput()
{
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    _signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (_signals < 0)
        throw Poco::SystemException("cannot watch for signals");
}

ShellInput::~ShellInput()
{
    // The signals stay blocked: one that arrives during shutdown must not cut
    // short the tasks being waited for.
    ::close(_signals);
}

bool ShellInput::takeBufferedLine(std::string& line)
{
    const std::string::size_type end = _buffer.find('\n');
    if (end == std::string::npos)
        return false;
    line.assign(_buffer, 0, end);
    _buffer.erase(0, end + 1);
    return true;
}

ShellInput::Result ShellInput::readLine(std::string& line)
{
    for (;;)
    {
        // Buffered lines go out before the next poll, which cannot see them: with "a\nb\n" read at
        // once, "b" would otherwise wait for more input.
        if (takeBufferedLine(line))
            return Result::Line;
        if (_endOfInput)
        {
            if (_buffer.empty())
                return Result::EndOfInput;
            line.swap(_buffer);
            _buffer.clear();
            return Result::Line;
        }

        pollfd fds[2] = {{_signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            throw Poco::SystemException("cannot read standard input");
        }
        // The signal is not read from the descriptor, so it stays pending and a later poll reports
        // it again at once.
        if (fds[0].revents & POLLIN)
            return Result::Signal;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
        {
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0)
                _buffer.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                _endOfInput = true;
        }
    }
}

void ShellInput::waitForSignal()
{
    pollfd fd = {_signals, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR)
    {
    }
}
