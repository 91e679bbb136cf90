#include "status_command/program.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vmtools::status_command {
namespace {

std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool RunsThisProgram(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  // EPERM: it exists, but belongs to another user, as the root daemon does.
  if (::kill(pid, 0) != 0 && errno != EPERM) {
    return false;
  }
  const programNames theirs = namesOf(pid);
  const programNames ours = namesOf(::getpid());
  if (!theirs.Path.empty() && !ours.Path.empty()) {
    return fileName(theirs.Path) == fileName(ours.Path);
  }
  // Another user's process whose path the system keeps to itself: its name, cut as ours is.
  return !theirs.ShortName.empty() && theirs.ShortName == ours.ShortName;
}

}  // namespace vmtools::status_command
