#pragma once

#include <sys/resource.h>

namespace vmtools::utils {

// Raises the soft limit of open descriptors to the hard limit, as daemons written in Go do at
// start: every metadata connection takes a descriptor, and a launchd job starts with a soft
// limit of 256. Where the system refuses the hard limit itself (macOS takes no more than
// OPEN_MAX per process this way), the largest value it accepts is used. Returns the soft limit
// in force afterwards; a failure leaves the limit as it was.
// The commands and scripts the agent starts inherit the raised soft limit: posix_spawn cannot set
// a child's limit, and lowering ours around each spawn would make descriptors that other threads
// open meanwhile fail, just when many connections need them.
rlim_t RaiseOpenFileLimit();

}  // namespace vmtools::utils
