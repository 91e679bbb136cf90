#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/format.h"
#include "userdata/log_lines.h"
#include "userdata/process.h"
#include "userdata/report.h"
#include "userdata/run_context.h"
#include "userdata/script_file.h"
#include "userdata/tail.h"
#include "userdata/userdata_handler.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "utils/utc_time.h"

// One userdata run: the script's process with its log, and the report to the host.
namespace vmtools::userdata {
namespace {

constexpr size_t outputTailLimit = 4096;

UserdataResult failedResult(std::string output) {
  return UserdataResult{UserdataStatus::Failed, -1, std::move(output), false};
}

}  // namespace

// What one run holds until it ends. Released by destruction in reverse order of the members,
// after the post-execution hooks: the log file closes, the time-out context is released, then
// the script file is removed.
struct userdataHandler::runResources {
  std::optional<scopedTempFile> scriptFile;
  std::optional<userdataRunContext> runContext;
  vmcommon::UniqueFd log;
  bool executed = false;  // the script may have started
};

namespace {

// The verdict of the pre-execution hooks, in registration order: none when all allow the run.
std::optional<UserdataResult> preExecutionVerdict(
    const std::vector<UserdataPreExecutionHook>& hooks, const UserdataExecution& execution) {
  for (const auto& hook : hooks) {
    vmcommon::Result<void> allowed = vmcommon::Ok();
    try {
      allowed = hook(execution);
    } catch (const std::exception& e) {
      allowed = vmcommon::Error(e.what());
    }
    if (allowed) {
      continue;
    }
    if (allowed.error().Is(ErrSkipUserdataExecution)) {
      return UserdataResult{UserdataStatus::Skipped, 0, allowed.error().Text(), false};
    }
    return failedResult("pre-execution hook failed: " + allowed.error().Text());
  }
  return std::nullopt;
}

void logExecuting(const std::string& scriptPath, std::chrono::nanoseconds timeout) {
  if (timeout.count() == 0) {
    utils::Logf("Executing userdata script {} (no timeout)\n", scriptPath);
  } else {
    utils::Logf("Executing userdata script {} with timeout {}\n", scriptPath,
                vmcommon::FormatDuration(timeout));
  }
}

// The result of a run whose script was tried: a time-out that expired first decides it, then
// the script's own outcome.
UserdataResult judgedResult(const userdataRunOutcome& outcome, userdataRunContext::endCause cause,
                            std::string output, bool executed) {
  UserdataResult result{UserdataStatus::Success, 0, std::move(output), executed};
  if (cause == userdataRunContext::endCause::timeout) {
    result.Status = UserdataStatus::Timeout;
    result.ExitCode = -1;
  } else if (outcome.error) {
    result.Status = UserdataStatus::Failed;
    result.ExitCode = outcome.exitCode;
  }
  return result;
}

}  // namespace

UserdataResult userdataHandler::executeUserdata(UserdataExecution execution) {
  // Forgets the script file of the run in hand once it has been removed: declared first, so
  // that a stopping agent that gives up waiting for this run always finds the file to remove.
  struct scriptInHand {
    userdataHandler& handler;
    ~scriptInHand() { handler.rememberScriptPath(""); }
  } const inHand{*this};
  runResources resources;
  UserdataResult result;
  try {
    result = runScript(execution, resources);
  } catch (const std::exception& e) {
    // Out of memory, say: the run still ends as every run does, with its finish line, the post
    // hooks (the sentinel, when the script may have started) and the clean-up.
    result = UserdataResult{UserdataStatus::Failed, -1,
                            std::string("failed to run userdata: ") + e.what(), resources.executed};
  }
  if (resources.log) {
    writeUserdataLogFinish(resources.log.Get(), result.Status, result.ExitCode);
  }
  return finishUserdata(execution, std::move(result));
}

void userdataHandler::rememberScriptPath(const std::string& path) {
  std::lock_guard lock(userdataStopMutex);
  userdataScriptPath = path;
}

UserdataResult userdataHandler::runScript(UserdataExecution& execution, runResources& resources) {
  auto created = createUserdataScriptFile();
  if (!created) {
    return failedResult("failed to write userdata script: " + created.error().Text());
  }
  resources.scriptFile.emplace(std::move(*created));
  execution.ScriptPath = resources.scriptFile->Path();
  rememberScriptPath(execution.ScriptPath);

  if (auto written = resources.scriptFile->WriteAndClose(execution.Script); !written) {
    return failedResult("failed to write userdata script: " + written.error().Text());
  }
  if (auto verdict = preExecutionVerdict(preExecutionHooksSnapshot(), execution)) {
    return std::move(*verdict);
  }

  // Read afresh at every run.
  const std::chrono::nanoseconds timeout = utils::UserdataTimeout();
  logExecuting(execution.ScriptPath, timeout);
  state.Running(execution.DeploymentID);
  resources.runContext.emplace(ctx, timeout);

  tailBuffer tail(outputTailLimit);
  const userdataCommand command =
      buildUserdataCommand(resources.runContext->Token(), execution.Script, execution.ScriptPath);
  resources.log = openUserdataLog();

  resources.executed = true;  // from here on the script may have started
  // Stopping, the output gets half the stop wait: the other half is left for the finish
  // line, the sentinel and the report, which waits for the channel's write gap.
  const userdataRunOutcome outcome = runUserdataCommand(
      command, userdataOutputWiring{&tail, resources.log.Get(), settings.outputGrace, ctx,
                                    settings.stopWait / 2});

  // A run that the stopping agent cancelled before its script could start did not run it:
  // it leaves no sentinel, so the deployment is not taken as done. A time-out that expired
  // first is the run's end like any other: the sentinel keeps it from being tried again.
  const auto cause = resources.runContext->Cause();
  resources.executed = outcome.attempted || cause == userdataRunContext::endCause::timeout;
  return judgedResult(outcome, cause, tail.tailString(), resources.executed);
}

vmcommon::UniqueFd userdataHandler::openUserdataLog() {
  if (auto made = utils::MkdirAll(utils::DirName(settings.logPath), 0755); !made) {
    utils::Logf("Failed to create userdata log directory: {}\n", made.error().Text());
    return {};
  }
  // 0600: first-boot scripts print credentials often enough that the log is kept private.
  // Only a regular file of its own: root does not write through a link planted at the path, and
  // does not wait for ever, with the run lock held, for the reader of a FIFO.
  vmcommon::UniqueFd fd(::open(settings.logPath.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                               0600));
  if (!fd) {
    utils::Logf("Failed to open userdata log {}: {}\n", settings.logPath,
                vmcommon::PathErrorText("open", settings.logPath, errno));
    return {};
  }
  if (struct stat st{}; ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    utils::Logf("Failed to open userdata log {}: open {}: not a regular file\n", settings.logPath,
                settings.logPath);
    return {};
  }
  writeUserdataLogStart(fd.Get());
  return fd;
}

void userdataHandler::reportUserdataResult(const UserdataResult& result) {
  if (UserdataSucceeded(result.Status)) {
    utils::Logf("Userdata completed with status {}\n", vmcommon::Quote(StatusName(result.Status)));
  } else {
    utils::Logf("Userdata completed with status {} (exit code {})\n",
                vmcommon::Quote(StatusName(result.Status)), result.ExitCode);
  }
  // The operator's provisioning waits for this report: it outlives a host line that is down.
  sender.send(userdataReportEnvelope(result), host_link::WhileLineDown::KeepAll);
  state.Reported(result);
}

}  // namespace vmtools::userdata
