#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace Timer
{
// How the program starts a child process (the motion watch's command,
// rclone): the program's threads block SIGINT and SIGTERM for the shell to
// take, so the child gets the usual signals back, so that it can be
// stopped; and it gets none of the program's files. Callers add their own
// file actions (a standard output) before spawn().
class Spawn
{
public:
    Spawn();
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    posix_spawn_file_actions_t* actions() { return &_actions; }
    // Starts argv[0], looked for in PATH, with the program's environment;
    // 0 or the error number.
    int spawn(pid_t& pid, char* const argv[]);

private:
    posix_spawnattr_t _attributes;
    posix_spawn_file_actions_t _actions;
};
} // namespace Timer
