// Shell lines, one a line, through the command table as the interactive shell
// runs them, until "quit" or "exit". Each input gets a Studio of its own
// whose camera is an image sequence that does not exist, so "picture" fails
// at the open and no camera is touched. The working directory is a
// temporary one in which ".pictures" is a plain file: a timelapse creates its
// picture directory there before any timer thread starts, so a valid
// "timelapse" line fails at once instead of taking pictures and writing
// videos. Whatever a line does, nothing may be written and no timelapse may
// be left running; anything else, or an exception out of the shell, is a
// fault.

#include "core/Board.h"
#include "fuzz/Sandbox.h"
#include "shell/Shell.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::filesystem::path workDir;

// Only the file that blocks the picture directory.
bool workDirUntouched()
{
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(workDir))
    {
        if (entry.path().filename() != ".pictures" || !entry.is_regular_file())
            return false;
        ++entries;
    }
    return entries == 1;
}

// libFuzzer reads its arguments after LLVMFuzzerInitialize, and this target
// changes its working directory there: its paths (the corpus, the inputs to
// run, the flags that name files) are made absolute first, and the inputs
// that find a fault go to the directory it was started in unless told
// otherwise. Inputs are kept to 512 bytes unless told otherwise: a session
// of a few dozen lines reaches every command, while 4 KB of "picture" lines
// (a few milliseconds each, for the camera's open) would come near the
// second an input may take.
void adjustArguments(int* argc, char*** argv)
{
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    const std::string start = std::filesystem::current_path().string() + "/";
    const auto absolute = [&](const std::string& path)
    { return path.empty() || path[0] == '/' ? path : start + path; };
    bool artifactPrefix = false;
    bool maxLen = false;
    for (int i = 0; i < *argc; ++i)
    {
        std::string arg = (*argv)[i];
        if (i > 0 && arg[0] != '-')
            arg = absolute(arg);
        for (const std::string flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                       "-merge_control_file=", "-features_dir="})
        {
            if (arg.compare(0, flag.size(), flag) == 0)
            {
                arg = flag + absolute(arg.substr(flag.size()));
                artifactPrefix = artifactPrefix || flag == "-artifact_prefix=";
            }
        }
        maxLen = maxLen || arg.compare(0, 9, "-max_len=") == 0;
        args.push_back(arg);
    }
    if (!artifactPrefix)
        args.push_back("-artifact_prefix=" + start);
    if (!maxLen)
        args.push_back("-max_len=512");
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argc = int(args.size());
    *argv = pointers.data();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    adjustArguments(argc, argv);
    workDir = Sandbox::create("shell-fuzzer");
    std::filesystem::current_path(workDir);
    Sandbox::quietLogger("shell-fuzzer");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        Studio::Config config;
        config.camera.source = (workDir / "missing" / "%03d.png").string();
        config.cameraTimeout = std::chrono::milliseconds(100);
        Board::Config cameras;
        cameras.cameras.push_back(config);
        Board board(cameras, Poco::Logger::get("shell-fuzzer"));
        std::ostringstream out;
        std::ostringstream err;
        Shell shell(board, out, err, std::chrono::milliseconds(0));

        std::size_t begin = 0;
        while (begin < text.size() && !shell.quitRequested())
        {
            std::size_t end = text.find('\n', begin);
            if (end == std::string::npos)
                end = text.size();
            shell.execute(text.substr(begin, end - begin));
            begin = end + 1;
        }
        if (!board.first().timelapses().empty())
            std::abort();
    }
    if (!workDirUntouched())
        std::abort();
    return 0;
}
