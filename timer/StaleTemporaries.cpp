#include "timer/StaleTemporaries.h"

#include "timer/Messages.h"
#include "timer/PictureFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace Timer
{
namespace
{
bool allDigits(const std::string& text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The writer's process id of a temporary name, or 0 when the name is not one
// of ours.
pid_t writerOf(const std::string& name)
{
    const std::string suffix = ".tmp";
    if (name.size() < 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string rest = name.substr(0, name.size() - suffix.size()); // ".x.jpg.123-4"
    const std::string::size_type dot = rest.rfind('.');
    const std::string::size_type dash = rest.rfind('-');
    if (dot == std::string::npos || dot == 0 || dash == std::string::npos || dash < dot)
        return 0;
    const std::string pid = rest.substr(dot + 1, dash - dot - 1);
    const std::string base = rest.substr(1, dot - 1);
    if (!allDigits(pid) || !allDigits(rest.substr(dash + 1)) || base.size() < 5)
        return 0;
    const std::string ext = base.substr(base.size() - 4);
    if (ext != ".jpg" && ext != ".avi" && ext != ".mp4")
        return 0;
    return static_cast<pid_t>(std::atol(pid.c_str()));
}

bool isRunning(pid_t pid)
{
    // EPERM: it exists, under another user.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}
} // namespace

int removeStaleTemporaries(const std::string& dir, std::ostream& log)
{
    std::vector<std::string> names;
    try
    {
        Poco::File(dir).list(names);
    }
    catch (const Poco::Exception&)
    {
        return 0; // a directory that is not there has nothing stale
    }
    std::sort(names.begin(), names.end());
    int removed = 0;
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const std::string& name : names)
    {
        const pid_t pid = writerOf(name);
        if (pid <= 0 || isRunning(pid))
            continue;
        const std::string path = prefix + name;
        // Ours are files; a link of that name is no temporary of ours.
        if (skippedLink(path, &log) || ::unlink(path.c_str()) != 0)
            continue;
        log << (std::string(Messages::removedStaleTemporary) + path + " (process " + std::to_string(pid) +
                " has ended)\n")
            << std::flush;
        ++removed;
    }
    return removed;
}
} // namespace Timer
