/*
 * Keeps render records in an append-only text file. Opening replays the lines into a map by id,
 * ends what was left unfinished and rewrites the file compactly; after that each call only appends
 * a line. The list from entries() is filled at opening and not updated later. There is no locking
 * here: RenderQueue makes its calls under its own mutex.
 */
#include "render/RenderJournal.h"

#include "render/Messages.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <sstream>

namespace Render
{
namespace
{
// A text on one line of the journal.
std::string oneLine(std::string text)
{
    for (char& c : text)
    {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

std::string endLine(const RenderJournal::Entry& entry)
{
    // The "-" holds the encoder's place; without it the reason's first word would be read back as
    // the encoder.
    return "= " + std::to_string(entry.id) + " " + entry.state + " " +
           (entry.encoder.empty() ? "-" : entry.encoder) + " " + oneLine(entry.reason) + "\n";
}
} // namespace

RenderJournal::RenderJournal(std::string path)
    : _file(std::move(path), Messages::journalUnreadable, Messages::journalUnwritable)
{
    std::map<std::uint64_t, Entry> entries;
    for (const std::string& line : _file.readLines())
    {
        std::istringstream words(line);
        std::string mark, number;
        words >> mark >> number;
        std::uint64_t id = 0;
        if (!Poco::NumberParser::tryParseUnsigned64(number, id))
            continue;
        // Done for every mark, so "n 9" alone makes the next id 10.
        _next = std::max(_next, id + 1);
        // Left in, this blank would join the request and grow by one at each rewrite.
        words.get(); // the blank before the rest
        if (mark == "+")
        {
            Entry entry;
            entry.id = id;
            std::getline(words, entry.request);
            entries[id] = entry;
        }
        else if (mark == "=" && entries.count(id))
        {
            // An end whose id is unknown or already removed is ignored.
            Entry& entry = entries[id];
            words >> entry.state >> entry.encoder;
            if (entry.encoder == "-")
                entry.encoder.clear();
            words.get();
            std::getline(words, entry.reason);
        }
        else if (mark == "x")
            entries.erase(id);
    }
    // The highest id given so far, so that ids are never given again, even
    // when the records that held the highest were removed.
    std::string kept = "n " + std::to_string(_next - 1) + "\n";
    // The map runs by ascending id, which gives oldest first.
    for (auto& item : entries)
    {
        Entry& entry = item.second;
        if (entry.state.empty())
        {
            entry.state = "failed";
            entry.reason = Messages::notDone;
        }
        kept += "+ " + std::to_string(entry.id) + " " + entry.request + "\n" + endLine(entry);
        _entries.push_back(entry);
    }
    _file.rewrite(kept);
}

std::uint64_t RenderJournal::add(const std::string& request)
{
    const std::uint64_t id = _next;
    _file.append("+ " + std::to_string(id) + " " + oneLine(request) + "\n");
    // Advanced only once the append has returned: if it throws, the id was not given.
    ++_next;
    return id;
}

void RenderJournal::finish(std::uint64_t id, const std::string& state, const std::string& encoder,
                           const std::string& reason)
{
    Entry entry;
    entry.id = id;
    entry.state = state;
    entry.encoder = encoder;
    entry.reason = reason;
    _file.append(endLine(entry));
}

void RenderJournal::remove(std::uint64_t id)
{
    // The earlier lines stay in the file until the next opening leaves them out.
    _file.append("x " + std::to_string(id) + "\n");
}

} // namespace Render
