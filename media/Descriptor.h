#pragma once

#include <unistd.h>

// A descriptor of the kernel's (a file, a socket, an epoll set), closed with
// its holder. -1 holds nothing.
class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return _fd; }

private:
    int _fd;
};
