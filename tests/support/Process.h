#pragma once

#include "tests/support/TempDir.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport
{
struct ProcessResult
{
    int status = -1; // exit status, or 128 + signal number; -1 when it had to be killed
    std::string out;
    std::string err;
};

// A child process with a pipe on its standard input and its standard output
// and error collected in files, so that a test can type at it, signal it and
// read what it printed so far without ever blocking on a full pipe.
class ChildProcess
{
public:
    // args[0] is the path of a program built by this project (in a cross
    // build it runs through the same emulator as the tests), or with
    // hostProgram one of the machine's own (a broker), which runs as it is.
    // env entries override the inherited environment; an empty optional
    // removes the variable.
    ChildProcess(const std::vector<std::string>& args, const std::string& workingDirectory,
                 const std::map<std::string, std::optional<std::string>>& env = {}, bool hostProgram = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(const std::string& text);
    void closeInput();
    void signal(int signal);
    int pid() const { return _pid; }

    std::string out() const;
    std::string err() const;
    // Waits until standard output holds needle at least count times.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout, int count = 1) const;

    // Waits for the end; kills the process after the timeout.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    TempDir _files;
    int _pid = -1;
    int _input = -1;
};

// Path of the lumivex binary under test. Started through ChildProcess or
// runLumivex it gets --cmd-only (unless its arguments say -c or --cmd-only
// themselves), so that programs started by tests at once do not compete for
// the web interface's default port.
std::string lumivexBinary();
// The same binary, started with its web interface as its configuration says
// (tests give it http.port = 0).
std::string lumivexWithWeb();

// Runs lumivex with the arguments, types input and closes standard input.
ProcessResult runLumivex(const std::vector<std::string>& args, const std::string& input,
                         const std::string& workingDirectory,
                         const std::map<std::string, std::optional<std::string>>& env = {});

// Polls the condition until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(90),
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

std::string readFile(const std::string& path);
// How often what stands in text.
std::size_t occurrences(const std::string& text, const std::string& what);
std::vector<std::string> listDirectory(const std::string& path); // sorted, hidden files included
} // namespace TestSupport
