#pragma once

#include "timer/JournalFile.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Render
{
// The renders asked for, on disk, so that a render queued or running when
// the program ends is listed at the next start as not done instead of
// silently lost.
//
// One line per record, appended and synced before the call returns:
//   "+ <id> <request>"                    a render queued (the request: one line)
//   "= <id> <state> <encoder> <reason>"   how it ended ("-" for no encoder)
//   "x <id>"                              its record removed
//   "n <id>"                              the highest id given, at the top
// A line cut short by a kill (no newline) is ignored. At opening, a render
// queued without an end is given the end "failed" "not done: the program
// ended", and the file is written anew with the records kept, under a
// temporary name renamed over it.
class RenderJournal
{
public:
    struct Entry
    {
        std::uint64_t id = 0;
        std::string request;
        std::string state; // empty: queued; else done, failed or cancelled
        std::string encoder;
        std::string reason;
    };

    // Throws Poco::ReadFileException or Poco::WriteFileException naming the
    // file when it cannot be read or written.
    explicit RenderJournal(std::string path);

    // The records kept at opening, oldest first, every one ended.
    const std::vector<Entry>& entries() const { return _entries; }

    // Records a render (request without newlines) and returns its id.
    std::uint64_t add(const std::string& request);
    void finish(std::uint64_t id, const std::string& state, const std::string& encoder,
                const std::string& reason);
    void remove(std::uint64_t id);

private:
    Timer::JournalFile _file;
    std::vector<Entry> _entries;
    std::uint64_t _next = 1;
};
} // namespace Render
