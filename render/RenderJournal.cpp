#include "render/RenderJournal.h"

#include "render/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Render
{
namespace
{
void writeAll(int fd, const std::string& text, const std::string& path)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Poco::WriteFileException(Messages::journalUnwritable + path, std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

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
    return "= " + std::to_string(entry.id) + " " + entry.state + " " +
           (entry.encoder.empty() ? "-" : entry.encoder) + " " + oneLine(entry.reason) + "\n";
}
} // namespace

RenderJournal::RenderJournal(std::string path) : _path(std::move(path))
{
    std::map<std::uint64_t, Entry> entries;
    std::ifstream in(_path, std::ios::binary);
    if (in)
    {
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (in.bad())
            throw Poco::ReadFileException(Messages::journalUnreadable + _path);
        const std::string text = buffer.str();
        std::size_t start = 0;
        // Only whole lines: a kill in the middle of an append leaves a line
        // without its newline, which never counted.
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
        {
            std::istringstream words(text.substr(start, end - start));
            start = end + 1;
            std::string mark, number;
            words >> mark >> number;
            std::uint64_t id = 0;
            if (!Poco::NumberParser::tryParseUnsigned64(number, id))
                continue;
            _next = std::max(_next, id + 1);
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
    }
    // The highest id given so far, so that ids are never given again, even
    // when the records that held the highest were removed.
    std::string kept = "n " + std::to_string(_next - 1) + "\n";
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
    rewrite(kept);
}

RenderJournal::~RenderJournal()
{
    if (_fd >= 0)
        ::close(_fd);
}

std::uint64_t RenderJournal::add(const std::string& request)
{
    const std::uint64_t id = _next;
    append("+ " + std::to_string(id) + " " + oneLine(request) + "\n");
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
    append(endLine(entry));
}

void RenderJournal::remove(std::uint64_t id)
{
    append("x " + std::to_string(id) + "\n");
}

void RenderJournal::append(const std::string& line)
{
    writeAll(_fd, line, _path);
    // On a board the power may go at any moment: a render is on the card
    // before it is taken as queued.
    if (::fdatasync(_fd) != 0)
        throw Poco::WriteFileException(Messages::journalUnwritable + _path, std::strerror(errno));
}

void RenderJournal::rewrite(const std::string& text)
{
    const std::string temporary = _path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Poco::WriteFileException(Messages::journalUnwritable + temporary, std::strerror(errno));
    try
    {
        writeAll(fd, text, temporary);
        if (::fsync(fd) != 0)
            throw Poco::WriteFileException(Messages::journalUnwritable + temporary, std::strerror(errno));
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
        throw Poco::WriteFileException(Messages::journalUnwritable + _path, std::strerror(error));
    }
    Timer::syncDirectory(Timer::directoryOf(_path));
    _fd = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (_fd < 0)
        throw Poco::WriteFileException(Messages::journalUnwritable + _path, std::strerror(errno));
}
} // namespace Render
