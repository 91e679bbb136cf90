#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "status_command/program.h"

namespace vmtools::status_command {

programNames namesOf(pid_t pid) {
  programNames names;
  const std::string proc = "/proc/" + std::to_string(pid);
  char path[PATH_MAX];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), path, sizeof path - 1);
  if (n > 0) {
    names.Path.assign(path, static_cast<size_t>(n));
    // A program replaced on disk since it started (an upgrade) is still the same program.
    constexpr std::string_view deleted = " (deleted)";
    if (names.Path.size() > deleted.size() && names.Path.ends_with(deleted)) {
      names.Path.resize(names.Path.size() - deleted.size());
    }
  }
  std::ifstream comm(proc + "/comm");
  std::getline(comm, names.ShortName);
  return names;
}

}  // namespace vmtools::status_command
