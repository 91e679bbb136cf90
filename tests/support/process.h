#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

// Processes as Linux's /proc shows them. Elsewhere there is no /proc: nothing is found, and
// counts are -1.
namespace testkit {

// The fields of /proc/PID/stat that tests ask about.
struct ProcessStat {
  char State = '?';  // R, S, D, Z (a zombie nobody has reaped yet), ...
  pid_t Parent = 0;
  pid_t Group = 0;
  pid_t Session = 0;
  long Terminal = 0;  // the controlling terminal's device number (tty_nr); 0: none
};

// nullopt when there is no such process.
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// Whether a process has ended: gone, or a zombie waiting to be reaped.
bool ProcessGone(pid_t pid);

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> ChildrenOf(pid_t parent);

// The processes of a group that are still alive (zombies do not count).
std::vector<pid_t> LiveGroupMembers(pid_t group);

// The threads of this process, counting any a sanitizer's runtime keeps.
int ThreadCount();

// The descriptors a process has open (this process's count includes the one that reads them).
int OpenDescriptors(pid_t pid);

}  // namespace testkit
