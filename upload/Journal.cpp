#include "upload/Journal.h"

#include "upload/Messages.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Upload
{
namespace
{
// The folder of path, for syncing a rename into it.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void writeAll(int fd, const std::string& text, const std::string& path)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Poco::WriteFileException(Messages::uploadJournalUnwritable + path, std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

std::string itemLine(const Journal::Item& item)
{
    return "+ " + std::to_string(item.number) + " " + item.kind + " " + item.path + "\n";
}
} // namespace

Journal::Journal(std::string path) : _path(std::move(path))
{
    std::ifstream in(_path, std::ios::binary);
    if (in)
    {
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (in.bad())
            throw Poco::ReadFileException(Messages::uploadJournalUnreadable + _path);
        const std::string text = buffer.str();
        std::size_t start = 0;
        // Only whole lines: a kill in the middle of an append leaves a line
        // without its newline, which never counted.
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
        {
            const std::string line = text.substr(start, end - start);
            start = end + 1;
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
    }
    for (const auto& entry : _open)
        _waiting.push_back(entry.second);
    rewrite();
}

Journal::~Journal()
{
    if (_fd >= 0)
        ::close(_fd);
}

Journal::Item Journal::add(const std::string& kind, const std::string& path)
{
    if (path.empty() || path.find('\n') != std::string::npos)
        throw Poco::WriteFileException(Messages::uploadJournalUnwritable + _path, path);
    Item item;
    item.number = _next;
    item.kind = kind;
    item.path = path;
    append(itemLine(item));
    ++_next;
    _open[item.number] = item;
    return item;
}

void Journal::done(std::uint64_t number)
{
    if (_open.erase(number) == 0)
        return;
    append("- " + std::to_string(number) + "\n");
    ++_finished;
    // Written anew once the finished lines outnumber the waiting items
    // several times over: each rewrite costs what waits, and that cost is
    // spread over at least as many finished items.
    if (_finished >= 256 && _finished > 4 * _open.size())
        rewrite();
}

void Journal::append(const std::string& line)
{
    writeAll(_fd, line, _path);
    // On a board the power may go at any moment: a record is on the card
    // before the item is taken as queued or finished.
    if (::fdatasync(_fd) != 0)
        throw Poco::WriteFileException(Messages::uploadJournalUnwritable + _path, std::strerror(errno));
}

void Journal::rewrite()
{
    const std::string temporary = _path + ".new";
    std::string text;
    for (const auto& entry : _open)
        text += itemLine(entry.second);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Poco::WriteFileException(Messages::uploadJournalUnwritable + temporary, std::strerror(errno));
    try
    {
        writeAll(fd, text, temporary);
        if (::fsync(fd) != 0)
            throw Poco::WriteFileException(Messages::uploadJournalUnwritable + temporary,
                                           std::strerror(errno));
    }
    catch (...)
    {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), _path.c_str()) != 0)
    {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Poco::WriteFileException(Messages::uploadJournalUnwritable + _path, std::strerror(error));
    }
    // The rename itself is on the card only once its folder is synced.
    const int folder = ::open(folderOf(_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0)
    {
        ::fsync(folder);
        ::close(folder);
    }
    const int fd2 = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd2 < 0)
        throw Poco::WriteFileException(Messages::uploadJournalUnwritable + _path, std::strerror(errno));
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd2;
    _finished = 0;
}
} // namespace Upload
