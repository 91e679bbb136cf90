#pragma once

#include <spawn.h>

// What a child started with posix_spawn inherits of our descriptors.
namespace vmcommon {

// Makes the child keep only the descriptors that `actions` put in place with dup2 (its
// standard streams), closing the rest, those opened by libraries without close-on-exec too:
// on macOS with POSIX_SPAWN_CLOEXEC_DEFAULT added to `flags` (for posix_spawnattr_setflags),
// with glibc by closing every descriptor above standard error in the child. Call it after the
// dup2 actions.
void InheritOnlyStandardStreams(posix_spawn_file_actions_t* actions, short& flags);

}  // namespace vmcommon
