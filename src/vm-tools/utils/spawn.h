#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

// Starting child processes with posix_spawn: no shell, close-on-exec descriptors left behind,
// default signal dispositions and an empty signal mask in the child.
namespace vmtools::utils {

struct SpawnOptions {
  std::string path;                             // the file to run, as found by LookPath
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // "KEY=value" entries; unset inherits ours
  std::string workingDir;                       // empty inherits ours
  bool newProcessGroup = false;                 // the child leads a group of its own
  // The child leads a session of its own, and so a group too: it has no controlling terminal,
  // whatever ours is, so it can neither open /dev/tty nor be stopped by terminal signals.
  bool newSession = false;
  int stdinFd = -1;  // -1 gives the null device
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the child and returns its process ID; a file that cannot be run is an error naming it.
vmcommon::Result<pid_t> Spawn(const SpawnOptions& options);

// Finds a command: a name with a slash is taken as a path, any other is looked up in the folders
// of PATH, skipping empty entries (so an empty or unset PATH finds nothing, and the working
// directory is never searched for an empty entry). The file must exist and be executable. Errors
// read: exec: "name": executable file not found in $PATH
vmcommon::Result<std::string> LookPath(std::string_view name);

// Waits for the child to end and returns its raw wait status.
vmcommon::Result<int> WaitForExit(pid_t pid);

// The error text of a wait status that is not a clean exit: "exit status 3", "signal: killed".
std::string ExitStatusText(int status);

}  // namespace vmtools::utils
