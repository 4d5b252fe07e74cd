/*
 * Stores a journal as newline-ended lines in one file, pushing changes through to storage before
 * reporting success. rewrite() replaces the whole file and leaves a descriptor open in _fd;
 * append() writes through that descriptor, so it throws until a rewrite() has succeeded.
 * readLines() opens the file by itself and needs neither. Nothing here locks _fd, so callers must
 * keep rewrite() and append() from overlapping.
 */
#include "timer/JournalFile.h"

#include "timer/PictureFiles.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Timer
{
namespace
{
void writeAll(int fd, const std::string& text, const std::string& message)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        // One call may take only part of the text: if 4 of 10 bytes go out, the next starts at
        // offset 4 with 6 left.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Poco::WriteFileException(message, std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}
} // namespace

JournalFile::JournalFile(std::string path, std::string unreadable, std::string unwritable)
    : _path(std::move(path)), _unreadable(std::move(unreadable)), _unwritable(std::move(unwritable))
{
}

JournalFile::~JournalFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

std::vector<std::string> JournalFile::readLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(_path, std::ios::binary);
    if (!in)
        return lines;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        throw Poco::ReadFileException(_unreadable + _path);
    const std::string text = buffer.str();
    // Text after the last newline is dropped: "a\nb" gives only "a", and an empty file gives no
    // lines.
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void JournalFile::rewrite(const std::string& text)
{
    const std::string temporary = _path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Poco::WriteFileException(_unwritable + temporary, std::strerror(errno));
    try
    {
        writeAll(fd, text, _unwritable + temporary);
        // Synced before the rename, or a power cut could leave the final name on incomplete
        // content.
        if (::fsync(fd) != 0)
            throw Poco::WriteFileException(_unwritable + temporary, std::strerror(errno));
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
        // Saved first, since unlink() may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Poco::WriteFileException(_unwritable + _path, std::strerror(error));
    }
    // The rename itself is on the card only once its folder is synced.
    syncDirectory(directoryOf(_path));
    // Opened anew because the previous descriptor still refers to the file that was replaced.
    const int appending = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (appending < 0)
        throw Poco::WriteFileException(_unwritable + _path, std::strerror(errno));
    if (_fd >= 0)
        ::close(_fd);
    _fd = appending;
}

void JournalFile::append(const std::string& line)
{
    writeAll(_fd, line, _unwritable + _path);
    if (::fdatasync(_fd) != 0)
        throw Poco::WriteFileException(_unwritable + _path, std::strerror(errno));
}
} // namespace Timer
