#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/cancel.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "host_link/message.h"
#include "userdata/userdata.h"
#include "utils/spawn.h"

// Pieces of the userdata run shared by its files: files on disk, the script process and its
// output, the log's finish line.
namespace vmtools::vm {

class tailBuffer;

// The temporary script file: removed when this object goes away.
class scopedTempFile {
 public:
  scopedTempFile() = default;
  scopedTempFile(vmcommon::UniqueFd fd, std::string path);
  scopedTempFile(scopedTempFile&& other) noexcept;
  scopedTempFile& operator=(scopedTempFile&&) = delete;
  scopedTempFile(const scopedTempFile&) = delete;
  scopedTempFile& operator=(const scopedTempFile&) = delete;
  ~scopedTempFile();

  [[nodiscard]] const std::string& Path() const { return path; }
  // Writes all of `content`, makes the file executable by its owner and closes it. The first
  // failure of write, close and mode change, in that order, is the error.
  vmcommon::Result<void> WriteAndClose(std::string_view content);

 private:
  vmcommon::UniqueFd fd;
  std::string path;
};

// Creates "kivo-userdata-<digits>.sh" in TMPDIR (or /tmp when it is unset or empty),
// exclusively, mode 0600. A name that exists already is never reused: another is drawn.
vmcommon::Result<scopedTempFile> createUserdataScriptFile();

// The script's time-out from KIVO_USERDATA_TIMEOUT, read afresh; zero when none is set or the
// value is not a positive duration (which is logged).
std::chrono::nanoseconds userdataTimeout();

// The run's context: it ends when the process context ends or, with a time-out, when the
// time-out expires; Cause tells the two apart. Releasing it (destruction) stops its timer.
class userdataRunContext {
 public:
  // What ended the context first; a later cause does not replace it.
  enum class endCause { none, timeout, stopping };

  userdataRunContext(const vmcommon::CancelToken& parent, std::chrono::nanoseconds timeout);
  ~userdataRunContext();
  userdataRunContext(const userdataRunContext&) = delete;
  userdataRunContext& operator=(const userdataRunContext&) = delete;

  [[nodiscard]] vmcommon::CancelToken Token() const { return source.Token(); }
  // A deadline that has passed is the time-out, whether or not its timer has woken yet, unless
  // the process context ended before it. Once answered other than none, the answer stays.
  endCause Cause();

 private:
  void end(endCause why);
  bool settle(endCause why);

  vmcommon::CancelSource source;
  std::atomic<endCause> cause{endCause::none};  // before `link`, whose callback may run at once
  vmcommon::CancelCallback link;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::mutex timerMutex;
  vmcommon::SteadyCondition timerWake;
  bool released = false;  // Guarded by timerMutex: the context is going away.
  std::thread timer;
};

// A script process, prepared but not started.
struct userdataCommand {
  utils::SpawnOptions options;
  vmcommon::CancelToken ctx;  // the run's context: its end kills the script's whole process group
};

// "/bin/bash <path>", or the script file itself when the script starts with "#!"; working
// directory "/", a fixed root environment, standard input from the null device, a process
// group of its own.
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

// Appends the start line of a log section; a failure is ignored.
void writeUserdataLogStart(int logFd);

// Appends the finish line of a log section; a failure, out of memory included, is ignored.
void writeUserdataLogFinish(int logFd, const std::string& status, int64_t exitCode) noexcept;

// The "vm_userdata_complete" envelope of a result.
Envelope userdataReportEnvelope(const UserdataResult& result);

}  // namespace vmtools::vm
