/*
 * Prepares the signal settings and file actions of a child once, then starts it with posix_spawnp.
 */
#include "timer/Spawn.h"

#include <csignal>
#include <initializer_list>

extern char** environ;

namespace Timer
{
Spawn::Spawn()
{
    posix_spawnattr_init(&_attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so these are put back to their default action.
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGXFSZ})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&_attributes, &none);
    posix_spawnattr_setsigdefault(&_attributes, &defaults);
    // Without these flags the mask and the defaults set above would have no effect.
    posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&_actions);
}

Spawn::~Spawn()
{
    posix_spawn_file_actions_destroy(&_actions);
    posix_spawnattr_destroy(&_attributes);
}

int Spawn::spawn(pid_t& pid, char* const argv[])
{
    // Last, after the caller's own: what they set up stays.
    posix_spawn_file_actions_addclosefrom_np(&_actions, 3);
    return posix_spawnp(&pid, argv[0], &_actions, &_attributes, argv, environ);
}
} // namespace Timer
