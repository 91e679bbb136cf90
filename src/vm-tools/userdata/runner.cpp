#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/format.h"
#include "host_link/tools.h"
#include "userdata/internal.h"
#include "userdata/tail.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/utc_time.h"

// One userdata run of Tools: the script's process with its log, and the report to the host.
namespace vmtools::vm {
namespace {

constexpr size_t outputTailLimit = 4096;

UserdataResult failedResult(std::string output) {
  return UserdataResult{UserdataFailed, -1, std::move(output), false};
}

}  // namespace

// Clean-up happens by destruction in reverse order of the locals: the log file closes, the
// time-out context is released, then the script file is removed, all after the
// post-execution hooks.
UserdataResult Tools::executeUserdata(UserdataExecution execution) {
  // Forgets the script file of the run in hand once it has been removed: declared first, so
  // that a stopping agent that gives up waiting for this run always finds the file to remove.
  struct scriptInHand {
    Tools& tools;
    ~scriptInHand() {
      std::lock_guard lock(tools.userdataStopMutex);
      tools.userdataScriptPath.clear();
    }
  } const inHand{*this};
  std::optional<scopedTempFile> scriptFile;
  std::optional<userdataRunContext> runContext;
  vmcommon::UniqueFd log;
  bool executed = false;

  const auto run = [&]() -> UserdataResult {
    auto created = createUserdataScriptFile();
    if (!created) {
      return failedResult("failed to write userdata script: " + created.error().Text());
    }
    scriptFile.emplace(std::move(*created));
    execution.ScriptPath = scriptFile->Path();
    {
      std::lock_guard lock(userdataStopMutex);
      userdataScriptPath = execution.ScriptPath;
    }

    if (auto written = scriptFile->WriteAndClose(execution.Script); !written) {
      return failedResult("failed to write userdata script: " + written.error().Text());
    }

    for (const auto& hook : preExecutionHooksSnapshot()) {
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
        return UserdataResult{UserdataSkipped, 0, allowed.error().Text(), false};
      }
      return failedResult("pre-execution hook failed: " + allowed.error().Text());
    }

    const std::chrono::nanoseconds timeout = userdataTimeout();
    if (timeout.count() == 0) {
      utils::Logf("Executing userdata script {} (no timeout)\n", execution.ScriptPath);
    } else {
      utils::Logf("Executing userdata script {} with timeout {}\n", execution.ScriptPath,
                  vmcommon::FormatDuration(timeout));
    }
    status.UserdataRunning(execution.DeploymentID);
    runContext.emplace(ctx, timeout);

    tailBuffer tail(outputTailLimit);
    const userdataCommand command =
        buildUserdataCommand(runContext->Token(), execution.Script, execution.ScriptPath);
    log = openUserdataLog();

    executed = true;  // from here on the script may have started
    // Stopping, the output gets half the stop wait: the other half is left for the finish
    // line, the sentinel and the report, which waits for the channel's write gap.
    const userdataRunOutcome outcome = runUserdataCommand(
        command, userdataOutputWiring{&tail, log.Get(), config.userdataOutputGrace, ctx,
                                      config.userdataStopWait / 2});

    // A run that the stopping agent cancelled before its script could start did not run it:
    // it leaves no sentinel, so the deployment is not taken as done. A time-out that expired
    // first is the run's end like any other: the sentinel keeps it from being tried again.
    const auto cause = runContext->Cause();
    executed = outcome.attempted || cause == userdataRunContext::endCause::timeout;
    UserdataResult result{"success", 0, tail.tailString(), executed};
    if (cause == userdataRunContext::endCause::timeout) {
      result.Status = UserdataTimeout;
      result.ExitCode = -1;
    } else if (outcome.error) {
      result.Status = UserdataFailed;
      result.ExitCode = outcome.exitCode;
    }
    return result;
  };

  UserdataResult result;
  try {
    result = run();
  } catch (const std::exception& e) {
    // Out of memory, say: the run still ends as every run does, with its finish line, the post
    // hooks (the sentinel, when the script may have started) and the clean-up.
    result = UserdataResult{UserdataFailed, -1, std::string("failed to run userdata: ") + e.what(),
                            executed};
  }
  if (log) {
    writeUserdataLogFinish(log.Get(), result.Status, result.ExitCode);
  }
  return finishUserdata(execution, std::move(result));
}

vmcommon::UniqueFd Tools::openUserdataLog() {
  if (auto made = utils::MkdirAll(utils::DirName(config.userdataLogPath), 0755); !made) {
    utils::Logf("Failed to create userdata log directory: {}\n", made.error().Text());
    return {};
  }
  // 0600: first-boot scripts print credentials often enough that the log is kept private.
  // Only a regular file of its own: root does not write through a link planted at the path, and
  // does not wait for ever, with the run lock held, for the reader of a FIFO.
  vmcommon::UniqueFd fd(::open(config.userdataLogPath.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                               0600));
  if (!fd) {
    utils::Logf("Failed to open userdata log {}: {}\n", config.userdataLogPath,
                vmcommon::PathErrorText("open", config.userdataLogPath, errno));
    return {};
  }
  if (struct stat st{}; ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    utils::Logf("Failed to open userdata log {}: open {}: not a regular file\n",
                config.userdataLogPath, config.userdataLogPath);
    return {};
  }
  writeUserdataLogStart(fd.Get());
  return fd;
}

void Tools::reportUserdataResult(const UserdataResult& result) {
  if (UserdataSucceeded(result.Status)) {
    utils::Logf("Userdata completed with status {}\n", vmcommon::Quote(result.Status));
  } else {
    utils::Logf("Userdata completed with status {} (exit code {})\n",
                vmcommon::Quote(result.Status), result.ExitCode);
  }
  send(userdataReportEnvelope(result));
  status.UserdataReported(result);
}

}  // namespace vmtools::vm
