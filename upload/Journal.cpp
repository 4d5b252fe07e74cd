#include "upload/Journal.h"

#include "upload/Messages.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <sstream>

namespace Upload
{
namespace
{
std::string itemLine(const Journal::Item& item)
{
    return "+ " + std::to_string(item.number) + " " + item.kind + " " + item.path + "\n";
}
} // namespace

Journal::Journal(std::string path)
    : _file(std::move(path), Messages::uploadJournalUnreadable, Messages::uploadJournalUnwritable)
{
    for (const std::string& line : _file.readLines())
    {
        std::istringstream words(line);
        std::string mark, number;
        words >> mark >> number;
        std::uint64_t value = 0;
        if (!Poco::NumberParser::tryParseUnsigned64(number, value))
            continue;
        _next = std::max(_next, value + 1);
        if (mark == "-")
            _open.erase(value);
        else if (mark == "+")
        {
            Item item;
            item.number = value;
            words >> item.kind;
            words.get(); // the blank before the path, which may hold blanks
            std::getline(words, item.path);
            if (!item.kind.empty() && !item.path.empty())
                _open[value] = item;
        }
    }
    for (const auto& entry : _open)
        _waiting.push_back(entry.second);
    rewrite();
}

Journal::Item Journal::add(const std::string& kind, const std::string& path)
{
    if (path.empty() || path.find('\n') != std::string::npos)
        throw Poco::WriteFileException(Messages::uploadJournalUnwritable + _file.path(), path);
    Item item;
    item.number = _next;
    item.kind = kind;
    item.path = path;
    _file.append(itemLine(item));
    ++_next;
    _open[item.number] = item;
    return item;
}

void Journal::done(std::uint64_t number)
{
    if (_open.erase(number) == 0)
        return;
    _file.append("- " + std::to_string(number) + "\n");
    ++_finished;
    // Written anew once the finished lines outnumber the waiting items
    // several times over: each rewrite costs what waits, and that cost is
    // spread over at least as many finished items.
    if (_finished >= 256 && _finished > 4 * _open.size())
        rewrite();
}

void Journal::rewrite()
{
    std::string text;
    for (const auto& entry : _open)
        text += itemLine(entry.second);
    _file.rewrite(text);
    _finished = 0;
}
} // namespace Upload
