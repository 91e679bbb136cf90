/*
 * Runs a child program in a session of its own and learns of its end through one reaper thread.
 * That thread blocks in waitpid and publishes the raw status under the mutex; WaitFor, Status,
 * Stop and Kill read the published copy, so asking twice gives the same answer.
 */
#include "guest_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "common/eintr.h"

namespace vmsim {

using vmcommon::Result;

Result<std::unique_ptr<GuestProcess>> GuestProcess::Start(vmtools::utils::SpawnOptions options) {
  options.newSession = true;
  auto pid = vmtools::utils::Spawn(options);
  if (!pid) {
    return pid.error();
  }
  return std::unique_ptr<GuestProcess>(new GuestProcess(*pid));
}

GuestProcess::GuestProcess(pid_t processId) : pid(processId) {
  // The only waiter for this process ID: everybody else waits for `status`.
  reaper = std::thread([this] {
    int raw = 0;
    // A failed wait still publishes a status, which ExitCode maps to 255, so that nobody waits for
    // one that never comes.
    if (vmcommon::RetryEintr([&] { return ::waitpid(pid, &raw, 0); }) < 0) {
      raw = W_EXITCODE(255, 0);
    }
    std::lock_guard lock(mutex);
    status = raw;
    ended.notify_all();
  });
}

GuestProcess::~GuestProcess() {
  // The join below returns only once the program has ended, so one still running is killed first.
  if (!Status()) {
    Kill();
  }
  reaper.join();
}

std::optional<int> GuestProcess::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex);
  ended.wait_for(lock, timeout, [&] { return status.has_value(); });
  return status;
}

GuestProcess::Stopped GuestProcess::Stop(std::chrono::nanoseconds grace) {
  if (auto done = Status()) {
    return {*done, true};
  }
  ::kill(pid, SIGTERM);
  if (auto done = WaitFor(grace)) {
    return {*done, true};
  }
  return {Kill(), false};
}

int GuestProcess::Kill() {
  // The group's leader may be gone already while the rest of the group lives on.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return WaitFor(std::chrono::hours(1)).value_or(W_EXITCODE(255, 0));
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return "exit status 0";
  }
  return vmtools::utils::ExitStatusText(status);
}

int ExitCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    // SIGKILL is 9, so a killed program gives 137.
    return 128 + WTERMSIG(status);
  }
  return 255;
}

}  // namespace vmsim
