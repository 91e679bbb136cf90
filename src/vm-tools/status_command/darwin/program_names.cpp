/*
 * Asks libproc for a process's path and short name independently, so that a refused path still
 * leaves a name to compare.
 */
#include <libproc.h>
#include <sys/param.h>

#include <string>

#include "status_command/program.h"

namespace vmtools::status_command {

programNames namesOf(pid_t pid) {
  programNames names;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  // Zero or less means no answer: Path stays empty, and RunsThisProgram falls back to ShortName.
  if (const int n = proc_pidpath(pid, path, sizeof path); n > 0) {
    names.Path.assign(path, static_cast<size_t>(n));
  }
  char name[2 * MAXCOMLEN + 1];
  if (const int n = proc_name(pid, name, sizeof name); n > 0) {
    names.ShortName.assign(name, static_cast<size_t>(n));
  }
  return names;
}

}  // namespace vmtools::status_command
