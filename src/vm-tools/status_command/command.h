#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "status/record.h"

// `kivo-vm-tools status [--json] [--wait [--timeout DURATION]]`: the daemon's status record for
// a person (a summary) or a script (--json, the record itself), and a wait for the outcome of
// the first-boot script. Needs no device and no root.
//
// The command's functions, and the reading side of the record they call (ParseJSON, Summary,
// ReadRecordFile, RunsThisProgram), are declared [[gnu::cold]]: the daemon never runs them, and
// the compiler keeps cold code together, apart from the daemon's, so that its pages stay out of
// the daemon's resident memory.
namespace vmtools::status_command {

// Runs the command for main's arguments, argv[1] being "status"; returns the exit status
// (cli/exit_status.h: ExitDone, ExitFailed, ExitWaiting, ExitNoDaemon, ExitUsage).
[[gnu::cold]] int RunStatusCommand(int argc, char** argv);

// Where the command reads and writes, and how often it looks while waiting; tests redirect it.
struct commandSettings {
  std::string path = status::RecordPath;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
  bool colour = false;
  std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
};

// The command for the arguments after "status".
[[gnu::cold]] int runStatus(const std::vector<std::string>& args, const commandSettings& settings);

}  // namespace vmtools::status_command
