#include <fmt/format.h>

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
    : link(parent, [this] { source.Cancel(); }) {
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
        expire();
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

void userdataRunContext::expire() {
  expired.store(true);
  source.Cancel();
}

bool userdataRunContext::Expired() const {
  // The deadline counts even if the timer has not woken yet, so a run that ended just as the
  // deadline passed is a time-out too.
  return expired.load() || (deadline && std::chrono::steady_clock::now() >= *deadline);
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
  auto created = createUserdataScriptFile();
  if (!created) {
    return finishUserdata(
        execution, failedResult("failed to write userdata script: " + created.error().Text()));
  }
  scopedTempFile scriptFile = std::move(*created);
  execution.ScriptPath = scriptFile.Path();

  if (auto written = scriptFile.WriteAndClose(execution.Script); !written) {
    return finishUserdata(
        execution, failedResult("failed to write userdata script: " + written.error().Text()));
  }

  for (const auto& hook : preExecutionHooksSnapshot()) {
    auto allowed = hook(execution);
    if (allowed) {
      continue;
    }
    if (allowed.error().Is(ErrSkipUserdataExecution)) {
      return finishUserdata(execution, UserdataResult{"skipped", 0, allowed.error().Text(), false});
    }
    return finishUserdata(execution,
                          failedResult("pre-execution hook failed: " + allowed.error().Text()));
  }

  const std::chrono::nanoseconds timeout = userdataTimeout();
  if (timeout.count() == 0) {
    utils::Logf("Executing userdata script {} (no timeout)\n", execution.ScriptPath);
  } else {
    utils::Logf("Executing userdata script {} with timeout {}\n", execution.ScriptPath,
                vmcommon::FormatDuration(timeout));
  }
  status.UserdataRunning(execution.DeploymentID);
  userdataRunContext runContext(ctx, timeout);

  tailBuffer tail(outputTailLimit);
  const userdataCommand command =
      buildUserdataCommand(runContext.Token(), execution.Script, execution.ScriptPath);
  vmcommon::UniqueFd log = openUserdataLog();

  const userdataRunOutcome outcome = runUserdataCommand(
      command, userdataOutputWiring{&tail, log.Get(), config.userdataOutputGrace});

  // A run whose context ended before the script could be started (the agent stopping, or its
  // time-out) did not run it: it leaves no sentinel, so the deployment is not taken as done.
  UserdataResult result{"success", 0, tail.tailString(), outcome.attempted};
  if (runContext.Expired()) {
    result.Status = "timeout";
    result.ExitCode = -1;
  } else if (outcome.error) {
    result.Status = "failed";
    result.ExitCode = outcome.exitCode;
  }
  if (log) {
    writeUserdataLogFinish(log.Get(), result.Status, result.ExitCode);
  }
  return finishUserdata(execution, std::move(result));
}

}  // namespace vmtools::vm
