#pragma once

#include "timer/StorageGuard.h"

#include <Poco/File.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{
// A filesystem of total bytes that holds only the files under root, so that
// writing a file takes its bytes and removing one frees them. Header-only:
// the tests that use it link timer/, the support library does not.
class SmallDisk : public Timer::DiskSpace
{
public:
    SmallDisk(std::string root, std::uint64_t total) : _root(std::move(root)), _total(total) {}

    Space query(const std::string&) override
    {
        const std::uint64_t used = usage(_root);
        const std::uint64_t available = used < _total ? _total - used : 0;
        std::lock_guard<std::mutex> lock(_mutex);
        _lowest = std::min(_lowest, available);
        return Space{available, _total};
    }

    // The least space free that a query found.
    std::uint64_t lowest() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lowest;
    }

private:
    static std::uint64_t usage(const std::string& dir)
    {
        std::uint64_t bytes = 0;
        std::vector<Poco::File> files;
        if (Poco::File(dir).exists())
            Poco::File(dir).list(files);
        for (const Poco::File& file : files)
            bytes += file.isDirectory() ? usage(file.path()) : file.getSize();
        return bytes;
    }

    const std::string _root;
    const std::uint64_t _total;
    mutable std::mutex _mutex;
    std::uint64_t _lowest = UINT64_MAX;
};
} // namespace TestSupport
