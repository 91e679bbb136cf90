#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/error.h"
#include "utils/spawn.h"

// The script's process: how it is started, its output copied and its end judged.
namespace vmtools::userdata {

class tailBuffer;

// A script process, prepared but not started.
struct userdataCommand {
  utils::SpawnOptions options;
  vmcommon::CancelToken ctx;  // the run's context: its end kills the script's whole process group
};

// "/bin/bash <path>", or the script file itself when the script starts with "#!"; working
// directory "/", a fixed root environment, standard input from the null device, a session of
// its own (so a process group of its own too, and no controlling terminal).
userdataCommand buildUserdataCommand(vmcommon::CancelToken ctx, std::string_view script,
                                     const std::string& scriptPath);

// The end of one script run.
struct userdataRunOutcome {
  std::optional<vmcommon::Error> error;  // none when the script exited 0 with its output read
  int64_t exitCode = -1;  // the exit status when the error is the script's own non-zero exit
  // Whether starting the script was tried: false when the run gave up before that, as when the
  // context had ended already.
  bool attempted = true;
};

// Where a run sends its output, and how long it waits for it after the script has ended.
struct userdataOutputWiring {
  tailBuffer* tail = nullptr;
  int logFd = -1;  // -1: no log, and both streams share one pipe into the tail
  std::chrono::nanoseconds grace{};
  // Once `stopping` (the process context) has ended, the grace ends at the latest `stopGrace`
  // later, so that a stopping agent still finishes the run before it exits.
  vmcommon::CancelToken stopping;
  std::chrono::nanoseconds stopGrace = std::chrono::nanoseconds::max();
};

// Starts the command and waits until it has ended and its output has been copied, or until
// the grace after its end (or after the kill that the end of its context sends) has run out;
// then the agent closes its ends of the pipes. Never started when the context has ended.
userdataRunOutcome runUserdataCommand(const userdataCommand& command,
                                      const userdataOutputWiring& wiring);

// What is known of a script run once its tasks have ended.
struct userdataRunEnd {
  std::optional<vmcommon::Error> waitError;  // the process's end could not be learnt
  int waitStatus = 0;                        // the wait status, when it could
  std::optional<vmcommon::Error> copyError;  // the first failure to copy the output
  bool closedByGrace = false;                // the output was still open when the grace ran out
  bool cancelled = false;                    // the run's context ended
};

// The outcome of a run, in this order of precedence: a failed wait, the script's own failure
// (a non-zero exit or a signal, with its exit status), a failed copy, output left open, the
// end of the context; else success.
userdataRunOutcome userdataOutcome(const userdataRunEnd& end);

// Waits with `waitOnce` (waitid(P_PID, pid, &info, WEXITED | WNOWAIT), which leaves the child
// to be reaped) until the child has exited, been killed or dumped core. macOS answers that call
// for a child that only stopped too, so other answers are waited past. Returns 0, or the errno
// of a failed call.
int waitUntilEnded(const std::function<int(siginfo_t&)>& waitOnce);

}  // namespace vmtools::userdata
