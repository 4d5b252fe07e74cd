#pragma once

#include <string>

namespace TestSupport
{
// A fresh directory under /tmp, removed with everything in it when the
// object goes, even after a failed assertion.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};
} // namespace TestSupport
