#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

class Board;
class Studio;

// The interactive commands: one table of name, arguments, one-line help and
// handler drives both the dispatch of a line and "help". A handler only
// parses its words and calls the Studio of the camera named.
//
// A command's optional camera name stands right after the verb (after
// "start" or "stop" for "motion"); without it the command means the first
// camera. With one camera every line means what it always did: a word in
// the camera's place that names no camera keeps its old meaning. With
// several, such a word is refused as "No camera named". Timelapse numbers
// are each camera's own, as status lists them under their camera: "stop
// garden 2".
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
    void cameras(const std::vector<std::string>& words, const std::string& line);
    void stop(const std::vector<std::string>& words, const std::string& line);
    void motion(const std::vector<std::string>& words, const std::string& line);
    void render(const std::vector<std::string>& words, const std::string& line);
    void renders(const std::vector<std::string>& words, const std::string& line);
    void help(const std::vector<std::string>& words, const std::string& line);
    void quit(const std::vector<std::string>& words, const std::string& line);

    // The camera a command means where words[at] may name one: without
    // the word, the first; the camera the word names (named true); else,
    // with one camera, the first (named false: the word keeps its old
    // meaning), and with several nothing, the refusal written.
    Studio* cameraAt(const std::vector<std::string>& words, std::size_t at, bool& named);
    // For a command of plain words, or plain + 1 with a camera's name first
    // after the command's: the camera, or nullptr when the usage or an
    // unknown camera was told.
    Studio* leadingCamera(const std::vector<std::string>& words, std::size_t plain, const char* usage);
    bool several() const;
    void statusOf(Studio& studio);
    // Writes the camera's renders; false when it has none.
    bool rendersOf(Studio& studio);

    Board& _board;
    std::ostream& _out;
    std::ostream& _err;
    std::chrono::milliseconds _settle;
    bool _quit = false;
};
