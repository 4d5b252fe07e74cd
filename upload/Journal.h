#pragma once

#include "timer/JournalFile.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Upload
{
// The items waiting to be copied, on disk, so that a restart or a kill
// loses none and repeats none that finished.
//
// One line per record, appended and synced before the call returns:
//   "+ <number> <kind> <path>"  an item queued
//   "- <number>"                that item finished (copied, or gone)
// A line cut short by a kill (no newline) is ignored, and so is a finished
// item's queued line. When finished lines make up most of the file, it is
// written anew with the waiting items alone, under a temporary name
// renamed over it, so that it never grows without end.
class Journal
{
public:
    struct Item
    {
        std::uint64_t number = 0;
        std::string kind; // a word, such as "event"
        std::string path; // the local file, as given
    };

    // Reads the file (none yet: nothing waits) and writes it anew with the
    // waiting items. Throws a framework file exception when it cannot be
    // read or written.
    explicit Journal(std::string path);

    // The items that waited when the journal was opened, oldest first.
    const std::vector<Item>& waiting() const { return _waiting; }

    // Records an item (its path holds no newline) and returns it with its
    // number; throws Poco::WriteFileException when it cannot be written.
    Item add(const std::string& kind, const std::string& path);
    // Records that the item finished; may write the journal anew.
    void done(std::uint64_t number);

    const std::string& path() const { return _file.path(); }

private:
    void rewrite();

    Timer::JournalFile _file;
    std::vector<Item> _waiting;
    std::uint64_t _next = 1;
    std::size_t _finished = 0;           // finished lines since the last rewrite
    std::map<std::uint64_t, Item> _open; // queued and not finished, for a rewrite
};
} // namespace Upload
