#include "media/AtomicFile.h"

#include <Poco/Exception.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace AtomicFile
{
namespace
{
[[noreturn]] void fail(const std::string& what, const std::string& path, int error)
{
    throw Poco::WriteFileException(what + " to " + path, std::strerror(error));
}
} // namespace

std::string temporaryNameFor(const std::string& path)
{
    static std::atomic<unsigned long> counter{0};
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
}

namespace
{
// Writes the bytes, synced, into the temporary file.
void fill(const Temporary& temporary, const std::string& path, const std::vector<unsigned char>& bytes,
          const std::string& what)
{
    const int fd = ::open(temporary.name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(what, path, errno);

    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Unattended boards lose power: the bytes must be on disk before the
    // picture's name says they are.
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error)
        fail(what, path, error); // the temporary file goes with its object
}

// No hard links on the filesystem (FAT on a memory card): the names are kept
// apart within the process instead.
std::mutex noLinksMutex;
} // namespace

void write(const std::string& path, const std::vector<unsigned char>& bytes, const std::string& what)
{
    Temporary temporary(path);
    fill(temporary, path, bytes, what);
    temporary.commit(path, what);
}

bool writeNew(const std::string& path, const std::vector<unsigned char>& bytes, const std::string& what)
{
    Temporary temporary(path);
    fill(temporary, path, bytes, what);
    // A link fails when the name exists, at once for every process, where a
    // rename would replace it.
    if (::link(temporary.name().c_str(), path.c_str()) == 0)
        return true;
    const int error = errno;
    if (error == EEXIST)
        return false;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS)
        fail(what, path, error);
    std::lock_guard<std::mutex> lock(noLinksMutex);
    if (::access(path.c_str(), F_OK) == 0)
        return false;
    temporary.commit(path, what);
    return true;
}

void commit(const std::string& temporary, const std::string& path, const std::string& what)
{
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(what, path, error);
    }
}

Temporary::Temporary(const std::string& beside) : _name(temporaryNameFor(beside)) {}

Temporary::~Temporary()
{
    if (!_committed)
        ::unlink(_name.c_str());
}

void Temporary::commit(const std::string& path, const std::string& what)
{
    _committed = true; // commit removes the file itself when the rename fails
    AtomicFile::commit(_name, path, what);
}
} // namespace AtomicFile
