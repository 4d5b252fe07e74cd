#pragma once

#include <string>
#include <vector>

namespace Timer
{
// The file of a journal kept on the card: lines appended, each synced
// before append() returns, since the power of a board may go at any moment;
// read back as whole lines only, so that a line cut short by a kill never
// counts; written anew under a temporary name synced and renamed over it.
//
// Its errors are Poco::ReadFileException and Poco::WriteFileException whose
// messages begin with the texts given.
class JournalFile
{
public:
    JournalFile(std::string path, std::string unreadable, std::string unwritable);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // The file's whole lines, without their newlines; none without a file.
    std::vector<std::string> readLines() const;
    // Makes text (whole lines) the file's content and opens it for append().
    void rewrite(const std::string& text);
    // Appends line (with its newline); after a rewrite().
    void append(const std::string& line);

    const std::string& path() const { return _path; }

private:
    const std::string _path;
    const std::string _unreadable;
    const std::string _unwritable;
    int _fd = -1;
};
} // namespace Timer
