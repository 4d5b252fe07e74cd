#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

class Board;
class Studio;

// The interactive commands: one table of name, arguments, one-line help and
// handler drives both the dispatch of a line and "help". A handler only
// parses its words and calls the Studio.
class Shell
{
public:
    // settle is the pause before a "picture" when the camera had to be
    // opened for it.
    Shell(Board& board, std::ostream& out, std::ostream& err,
          std::chrono::milliseconds settle = std::chrono::milliseconds(500));

    // Runs one line. The first word names the command, exactly as typed;
    // empty lines do nothing.
    void execute(const std::string& line);
    // Whether "quit" or "exit" was given.
    bool quitRequested() const { return _quit; }

    struct Command
    {
        const char* name;
        const char* arguments;
        const char* help;
        void (Shell::*handler)(const std::vector<std::string>& words, const std::string& line);
    };
    static const std::vector<Command>& commands();

private:
    void picture(const std::vector<std::string>& words, const std::string& line);
    void timelapse(const std::vector<std::string>& words, const std::string& line);
    void status(const std::vector<std::string>& words, const std::string& line);
    void stop(const std::vector<std::string>& words, const std::string& line);
    void motion(const std::vector<std::string>& words, const std::string& line);
    void render(const std::vector<std::string>& words, const std::string& line);
    void renders(const std::vector<std::string>& words, const std::string& line);
    void help(const std::vector<std::string>& words, const std::string& line);
    void quit(const std::vector<std::string>& words, const std::string& line);

    Board& _board;
    Studio& _studio;
    std::ostream& _out;
    std::ostream& _err;
    std::chrono::milliseconds _settle;
    bool _quit = false;
};
