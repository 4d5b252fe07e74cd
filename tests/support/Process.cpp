/*
 * Runs programs as child processes for tests and offers small helpers for files and polling. A
 * ChildProcess gets its input through a pipe, while its output goes to two files that can be read
 * at any time, even while it runs. wait() is the one place that reaps the child; it then forgets
 * the process id, and signal(), the destructor and further waits depend on that. runLumivex() goes
 * through the whole sequence in one call.
 */
#include "tests/support/Process.h"

#include <Poco/File.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport
{
namespace
{
// The emulator command line that a cross build runs its programs with, empty
// in a native build (see tests/CMakeLists.txt).
const std::vector<std::string>& emulator()
{
#ifdef LUMIVEX_EMULATOR
    // The macro expands to a list of string literals, one for each word of the command.
    static const std::vector<std::string> command{LUMIVEX_EMULATOR};
#else
    static const std::vector<std::string> command;
#endif
    return command;
}
} // namespace

// The strings and pointer arrays are all built before fork(). Between fork() and execve() the
// child of a program with several threads may only make async-signal-safe calls, which rules out
// allocating memory there.
ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& workingDirectory,
                           const std::map<std::string, std::optional<std::string>>& env, bool hostProgram)
{
    std::map<std::string, std::string> environment;
    for (char** e = environ; *e; ++e)
    {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // A value adds or replaces a variable of the inherited environment; nullopt removes it.
    for (const auto& [name, value] : env)
    {
        if (value)
            environment[name] = *value;
        else
            environment.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    // The pointers lead into envStrings, which must not change from here on. argv is likewise
    // filled only after the last insertion into argStrings.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = hostProgram ? std::vector<std::string>() : emulator();
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // Index of the program behind the emulator's words: 2 when the emulator command has two words,
    // 0 without one.
    const std::size_t program = argStrings.size() - args.size();
    // The "web:" form is only a mark for this constructor and becomes the real path here. The
    // plain path gets "--cmd-only" as its first argument unless the caller gave that or "-c".
    if (argStrings.size() > program && argStrings[program] == lumivexWithWeb())
        argStrings[program] = lumivexBinary();
    else if (argStrings.size() > program && argStrings[program] == lumivexBinary() &&
             std::find(args.begin(), args.end(), "-c") == args.end() &&
             std::find(args.begin(), args.end(), "--cmd-only") == args.end())
        argStrings.insert(argStrings.begin() + static_cast<std::ptrdiff_t>(program) + 1, "--cmd-only");
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string outPath = _files / "stdout";
    const std::string errPath = _files / "stderr";
    int pipeFds[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, with which it
    // would never see the end of it. The copies made by dup2 do not have the flag and stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    _pid = ::fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0)
    {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed setup or execve ends the child with 127, which wait() reports as its status.
        // _exit() skips the exit handlers and stream buffers copied from the parent.
        if (out < 0 || err < 0 || ::dup2(pipeFds[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(workingDirectory.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    _input = pipeFds[1];
}

// A child not yet waited for gets no time to finish: it is killed unless it has already ended, and
// reaped in either case.
ChildProcess::~ChildProcess()
{
    if (_pid > 0)
        wait(std::chrono::milliseconds(0));
    closeInput();
}

void ChildProcess::write(const std::string& text)
{
    // A child that already ended must fail the test, not kill it with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    // The pipe may take only part of the text at a time, so the rest is offered again. A closed
    // input or a failed write ends the loop without an error.
    while (_input >= 0 && done < text.size())
    {
        const ssize_t n = ::write(_input, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeInput()
{
    if (_input >= 0)
        ::close(_input);
    // With -1, a second call does nothing and write() stops at once.
    _input = -1;
}

void ChildProcess::signal(int signal)
{
    // The check matters because kill() with 0 or -1 would reach a whole process group or more.
    if (_pid > 0)
        ::kill(_pid, signal);
}

std::string ChildProcess::out() const
{
    return readFile(_files / "stdout");
}

std::string ChildProcess::err() const
{
    return readFile(_files / "stderr");
}

bool ChildProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                                 int count) const
{
    return waitFor(
        [&]
        {
            const std::string text = out();
            int found = 0;
            // Matches are counted without overlap: "aa" is found twice in "aaaa". The file is read
            // anew at each poll.
            for (auto pos = text.find(needle); pos != std::string::npos;
                 pos = text.find(needle, pos + needle.size()))
                ++found;
            return found >= count;
        },
        timeout);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout)
{
    ProcessResult result;
    if (_pid <= 0)
        return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;)
    {
        // WNOHANG returns at once while the child runs, which leaves room to check the deadline.
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            // Replaces the status of the kill, so that a timeout can be told from a child that
            // died of SIGKILL by itself.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the id may be given to another process, so it must not be signalled or waited
    // for again.
    _pid = -1;
    closeInput();
    // A timeout gives -1, a normal end its exit code, and a signal 128 plus its number, as in a
    // shell: SIGTERM, 15, gives 143.
    if (status == -1)
        result.status = -1;
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = out();
    result.err = err();
    return result;
}

std::string lumivexWithWeb()
{
    return "web:" + lumivexBinary();
}

std::string lumivexBinary()
{
    return LUMIVEX_BINARY;
}

ProcessResult runLumivex(const std::vector<std::string>& args, const std::string& input,
                         const std::string& workingDirectory,
                         const std::map<std::string, std::optional<std::string>>& env)
{
    std::vector<std::string> argv{lumivexBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, workingDirectory, env);
    // All input can be written before any output is read, as the child writes to files and cannot
    // block on a full output pipe. Closing the input then shows it the end.
    child.write(input);
    child.closeInput();
    return child.wait();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a timeout of
    // zero.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so output can be asked for before the
    // child has created its files.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t found = 0;
    // Going on one character after each match counts overlapping ones: "aa" occurs three times in
    // "aaaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    Poco::File(path).list(names);
    // The file system lists names in no particular order; callers that compare or take the first
    // name need a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace TestSupport
