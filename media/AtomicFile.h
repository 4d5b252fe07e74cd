#pragma once

#include <string>
#include <vector>

// Files that appear under their final name only when complete: they are
// written under a hidden temporary name in the same directory and renamed
// into place, so no reader sees a half-written file and a crash leaves none.
namespace AtomicFile
{
// A hidden name beside path, unique in this process: "dir/.name.<pid>-<n>.tmp".
std::string temporaryNameFor(const std::string& path);

// Writes the bytes to path; throws Poco::WriteFileException naming path
// and the reason, leaving neither path changed nor the temporary file behind.
void write(const std::string& path, const std::vector<unsigned char>& bytes, const std::string& what);

// Like write, but never replaces a file: false, and nothing written, when
// path exists already, also when another process writes it at that moment.
bool writeNew(const std::string& path, const std::vector<unsigned char>& bytes, const std::string& what);

// Renames a completed temporary file onto path; throws like write.
void commit(const std::string& temporary, const std::string& path, const std::string& what);

// A temporary name for files written by others (a video muxer, say), whose
// file is removed when the object goes unless it was committed, so that no
// error path leaves a temporary behind.
class Temporary
{
public:
    // A name from temporaryNameFor(beside): hidden, in beside's directory.
    explicit Temporary(const std::string& beside);
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    const std::string& name() const { return _name; }

    // Renames the file onto path, which must be in the same directory;
    // throws like write.
    void commit(const std::string& path, const std::string& what);

private:
    std::string _name;
    bool _committed = false;
};
} // namespace AtomicFile
