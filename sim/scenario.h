#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "host_sim.h"

// Scenarios: what the simulated host says and when, one command per line. Blank lines and lines
// that start with # are ignored. DURATION is written like 500ms, 2s or 1m30s.
//
// Rules apply all along, beside the steps:
//   on ACTION [once] [after DURATION] send JSON   answer each guest envelope of ACTION ("*": any)
//   on ACTION [once] [after DURATION] raw TEXT    the same with raw bytes
// Steps run one after the other:
//   send JSON              write one JSON value exactly as written (it must be valid JSON)
//   raw TEXT               write TEXT as it is, after decoding \n \r \t \\ and \xHH (for garbage)
//   wait ACTION [TIMEOUT]  wait for the guest's next envelope of ACTION ("*": any), 30s at most
//   sleep DURATION         pause
//   at TIME [STEP]         wait until TIME after the simulator started, then run STEP
//   say TEXT               print TEXT in the transcript
//   run COMMAND            run COMMAND with /bin/sh -c, its output in the transcript;
//                          $KIVO_SIM_PID is the guest program's process ID, $KIVO_SIM_PTY the pty
//   close                  close the host's end of the pty (the agent's device hangs up)
//   reopen [LINK]          the host comes back on a new pty (closing the old one if still open)
//                          and LINK becomes a link to its slave, replacing the old link in one
//                          step; $KIVO_SIM_PID in LINK is the guest program's process ID, so
//                          /proc/$KIVO_SIM_PID/root/dev/tty.virtio is the device inside its
//                          namespaces. kivo-host-sim's own --link follows too.
//   stop [TIMEOUT]         send SIGTERM to the guest program and wait for it (10s, then SIGKILL)
//
// Example, the host side of a daemon start-up:
//   on vm_metadata send {"action":"vm_metadata","data":{"region":"eu-west-1"}}
//   on vm_initialize send {"action":"vm_initialize","data":[]}
//   wait vm_userdata 40s
//   send {"action":"vm_repartition","data":{"diskSizeGB":"80"}}
//   wait vm_repartition
//   stop
namespace vmsim {

struct Step {
  enum class Kind { Send, Raw, Wait, Sleep, Say, Run, Close, Reopen, Stop };
  Kind What = Kind::Sleep;
  std::string Text;                            // bytes, action, text or command
  std::chrono::nanoseconds Duration{};         // sleep, or the time-out of wait and stop
  std::optional<std::chrono::nanoseconds> At;  // "at TIME": not before this after the start
  int Line = 0;                                // where it was written, for messages
};

struct Scenario {
  std::vector<Rule> Rules;
  std::vector<Step> Steps;
};

// A blank or comment line (monostate), a rule or a step. Errors say what is wrong with the line.
using ScenarioLine = std::variant<std::monostate, Rule, Step>;
vmcommon::Result<ScenarioLine> ParseScenarioLine(std::string_view line);

// Parses a whole scenario; errors name the line: "line 3: unknown command \"snd\"".
vmcommon::Result<Scenario> ParseScenario(std::string_view text, int firstLine = 1);

// What steps need from the program around them.
struct StepHooks {
  // Runs a shell command and shows its output; an error when it fails.
  std::function<vmcommon::Result<void>(const std::string& command)> Run;
  // Stops the guest program: SIGTERM, then SIGKILL after the grace time.
  std::function<vmcommon::Result<void>(std::chrono::nanoseconds grace)> Stop;
  // Links the new pty `pty` after a reopen at `link` (as the step wrote it, maybe empty) and
  // wherever else the program keeps a link; without it, `link` alone is linked as written.
  std::function<vmcommon::Result<void>(const std::string& link, const std::string& pty)> Relink;
};

// Runs one step against `host`. Failures (a wait that timed out, a send that failed) are
// reported to the host's observer and returned.
vmcommon::Result<void> RunStep(HostSim& host, const Step& step, const StepHooks& hooks,
                               const vmcommon::CancelToken& stop);

// Runs the steps in order until they are done or `stop` is requested; returns how many failed.
int RunSteps(HostSim& host, const std::vector<Step>& steps, const StepHooks& hooks,
             const vmcommon::CancelToken& stop);

}  // namespace vmsim
