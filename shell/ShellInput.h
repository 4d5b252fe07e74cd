#pragma once

#include <string>

// Standard input, read a line at a time, together with SIGINT and SIGTERM:
// a signal ends the shell the way "quit" does instead of killing the
// process, so running timelapses finish their task and leave complete files.
// Construct it before any thread starts, so that every thread inherits the
// blocked signals.
class ShellInput
{
public:
    enum class Result
    {
        Line,
        EndOfInput,
        Signal
    };

    ShellInput();
    ~ShellInput();
    ShellInput(const ShellInput&) = delete;
    ShellInput& operator=(const ShellInput&) = delete;

    // Waits for the next line (without its newline), the end of input or a
    // signal. A last line without a newline still counts as a line.
    Result readLine(std::string& line);

    // Waits for SIGINT or SIGTERM only.
    void waitForSignal();

private:
    bool takeBufferedLine(std::string& line);

    int _signals = -1;
    std::string _buffer;
    bool _endOfInput = false;
};
