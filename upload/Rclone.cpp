#include "upload/Rclone.h"

#include "upload/Messages.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>

#include <cerrno>
#include <sys/wait.h>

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
    Poco::Pipe input;
    Poco::Pipe output;
    {
        // Launched under the lock: stop() either comes first and nothing
        // starts, or finds the child to kill.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped)
        {
            result.stopped = true;
            result.output = Messages::rcloneKilled;
            return result;
        }
        try
        {
            // The same pipe for output and errors: rclone says what went
            // wrong on its standard error.
            _child = std::make_unique<Poco::ProcessHandle>(
                Poco::Process::launch(_program, args, &input, &output, &output));
        }
        catch (const Poco::Exception& exc)
        {
            result.output = Messages::rcloneNotStarted + exc.displayText();
            return result;
        }
    }
    // Nothing to read from us: a question (a password) gets the end of input.
    input.close();
    output.close(Poco::Pipe::CLOSE_WRITE);
    char buffer[4096];
    while (true)
    {
        const int n = output.readBytes(buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
        if (result.output.size() > _outputLimit)
            result.output.erase(0, result.output.size() - _outputLimit);
    }
    output.close();
    // Waited for without reaping first, and reaped under the lock: stop()
    // never kills a pid that a reaped child left free for another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(_child->id()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    std::lock_guard<std::mutex> lock(_mutex);
    int status = -1;
    try
    {
        status = _child->wait();
    }
    catch (const Poco::Exception&)
    {
        status = -1;
    }
    _child.reset();
    result.stopped = _stopped;
    result.status = _stopped ? -1 : status;
    if (_stopped)
        result.output = Messages::rcloneKilled;
    return result;
}

void Rclone::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    if (_child)
    {
        // Not yet reaped (run() reaps it under this lock): its pid is
        // still its own.
        try
        {
            Poco::Process::kill(*_child);
        }
        catch (const Poco::Exception&)
        {
        }
    }
}
} // namespace Upload
