#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "common/format.h"
#include "tools.h"
#include "userdata_internal.h"
#include "userdata_tail.h"
#include "utils/env.h"
#include "utils/log.h"

namespace vmtools::vm {
namespace {

constexpr size_t outputTailLimit = 4096;

UserdataResult failedResult(std::string output) {
  return UserdataResult{"failed", -1, std::move(output), false};
}

}  // namespace

std::chrono::nanoseconds userdataTimeout() {
  const auto value = utils::LookupEnv("KIVO_USERDATA_TIMEOUT");
  if (!value || value->empty()) {
    return {};
  }
  auto parsed = vmcommon::ParseDuration(*value);
  if (parsed && parsed->count() > 0) {
    return *parsed;
  }
  utils::Logf("Invalid KIVO_USERDATA_TIMEOUT {}; running without a timeout\n",
              vmcommon::Quote(*value));
  return {};
}

userdataRunContext::userdataRunContext(const vmcommon::CancelToken& parent,
                                       std::chrono::nanoseconds timeout)
    : link(parent, [this] { end(endCause::stopping); }) {
  if (timeout.count() <= 0) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    return;  // later than the clock can tell: as good as never
  }
  deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  try {
    timer = std::thread([this] {
      std::unique_lock lock(timerMutex);
      if (!timerWake.WaitUntil(lock, *deadline, [this] { return released; })) {
        lock.unlock();
        end(endCause::timeout);
      }
    });
  } catch (const std::system_error& e) {
    utils::Logf("Failed to start the userdata timeout: {}; running without a timeout\n", e.what());
    deadline.reset();
  }
}

userdataRunContext::~userdataRunContext() {
  {
    std::lock_guard lock(timerMutex);
    released = true;
  }
  timerWake.NotifyAll();
  if (timer.joinable()) {
    timer.join();
  }
}

bool userdataRunContext::settle(endCause why) {
  endCause none = endCause::none;
  return cause.compare_exchange_strong(none, why);
}

void userdataRunContext::end(endCause why) {
  settle(why);
  source.Cancel();
}

userdataRunContext::endCause userdataRunContext::Cause() {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    settle(endCause::timeout);
  }
  return cause.load();
}

userdataCommand buildUserdataCommand(vmcommon::CancelToken ctx, std::string_view script,
                                     const std::string& scriptPath) {
  utils::SpawnOptions options;
  if (script.size() >= 2 && script.substr(0, 2) == "#!") {
    options.path = scriptPath;
    options.argv = {scriptPath};
  } else {
    options.path = "/bin/bash";
    options.argv = {"/bin/bash", scriptPath};
  }
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                         "HOME=/var/root", "USER=root", "SHELL=/bin/bash"};
  options.workingDir = "/";
  options.newProcessGroup = true;
  options.stdinFd = -1;  // the null device
  return userdataCommand{std::move(options), std::move(ctx)};
}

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
        return UserdataResult{"skipped", 0, allowed.error().Text(), false};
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
      result.Status = "timeout";
      result.ExitCode = -1;
    } else if (outcome.error) {
      result.Status = "failed";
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
    result =
        UserdataResult{"failed", -1, std::string("failed to run userdata: ") + e.what(), executed};
  }
  if (log) {
    writeUserdataLogFinish(log.Get(), result.Status, result.ExitCode);
  }
  return finishUserdata(execution, std::move(result));
}

}  // namespace vmtools::vm
