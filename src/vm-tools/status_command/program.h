#pragma once

#include <sys/types.h>

#include <string>

// Telling a live daemon from a record that a dead one left behind.
namespace vmtools::status_command {

// Whether process `pid` is alive and runs this program: an executable of the same file name as
// this process's own. False for a process that has ended, and for one that runs another
// program, as when the pid of a daemon that died has been given to something else since.
[[gnu::cold]] bool RunsThisProgram(pid_t pid);

// What the system tells of a process's program; a part it does not tell (another user's
// process, on some systems) is empty. From the platform's own file (linux/, darwin/).
struct programNames {
  std::string Path;       // the executable's path
  std::string ShortName;  // the process name the kernel keeps, perhaps cut short
};
[[gnu::cold]] programNames namesOf(pid_t pid);

}  // namespace vmtools::status_command
