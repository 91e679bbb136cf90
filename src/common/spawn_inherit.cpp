/*
 * Limits what a spawned child inherits, through a spawn flag on macOS and a file action with
 * glibc; elsewhere it changes nothing.
 */
#include "spawn_inherit.h"

#include <unistd.h>

namespace vmcommon {

void InheritOnlyStandardStreams([[maybe_unused]] posix_spawn_file_actions_t* actions,
                                [[maybe_unused]] short& flags) {
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#endif
}

}  // namespace vmcommon
