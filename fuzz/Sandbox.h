#pragma once

// What the targets that run the program's own Studio share: a temporary
// directory of their own, in which ".pictures" is a plain file, so that a
// timelapse fails when it creates its picture directory, before any timer
// starts; no camera from the environment; and a logger whose messages are
// still formatted, then dropped.

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

namespace Sandbox
{
inline std::filesystem::path& directory()
{
    static std::filesystem::path path;
    return path;
}

inline void remove()
{
    std::error_code error;
    std::filesystem::remove_all(directory(), error);
}

// Creates the directory, removed at exit (after what is registered with
// std::atexit later), and returns it; exits when it cannot.
inline std::filesystem::path create(const std::string& name)
{
    std::string dir = (std::filesystem::temp_directory_path() / ("lumivex-" + name + "-XXXXXX")).string();
    if (!mkdtemp(dir.data()))
    {
        std::cerr << "cannot create a directory under " << std::filesystem::temp_directory_path()
                  << std::endl;
        std::exit(1);
    }
    directory() = dir;
    std::atexit(remove);
    std::ofstream(directory() / ".pictures") << "not a directory\n";
    // The environment would win over the camera source a target gives.
    unsetenv("LUMIVEX_CAMERA");
    return directory();
}

inline Poco::Logger& quietLogger(const std::string& name)
{
    Poco::Logger& logger = Poco::Logger::get(name);
    const Poco::AutoPtr<Poco::NullChannel> channel(new Poco::NullChannel);
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_TRACE);
    return logger;
}
} // namespace Sandbox
