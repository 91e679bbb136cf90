#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "utils/spawn.h"

// A program the host side runs as the guest (the agent, usually through kivo-ns-run), as launchd
// starts a job: the leader of a session of its own, without a controlling terminal, and so of a
// process group too, so that it can be stopped with everything it started.
namespace vmsim {

class GuestProcess {
 public:
  // Starts the program; options.newSession is forced on.
  static vmcommon::Result<std::unique_ptr<GuestProcess>> Start(
      vmtools::utils::SpawnOptions options);
  // Kills the process group if the program still runs, and reaps it.
  ~GuestProcess();
  GuestProcess(const GuestProcess&) = delete;
  GuestProcess& operator=(const GuestProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid; }

  // The raw wait status once the program has ended, waiting up to `timeout`; nullopt while it
  // still runs.
  std::optional<int> WaitFor(std::chrono::nanoseconds timeout);
  std::optional<int> Status() { return WaitFor(std::chrono::nanoseconds::zero()); }

  // Sends SIGTERM to the program and waits up to `grace`; then kills its process group. Returns
  // the wait status and whether it ended by itself within the grace time.
  struct Stopped {
    int WaitStatus = 0;
    bool InTime = false;
  };
  Stopped Stop(std::chrono::nanoseconds grace);

  // Kills the whole process group at once and waits for the program.
  int Kill();

 private:
  explicit GuestProcess(pid_t pid);

  const pid_t pid;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> status;  // Guarded by mutex.
  std::thread reaper;
};

// "exit status 0", "exit status 1", "signal: killed": the text of a wait status.
std::string WaitStatusText(int status);

// A shell-like exit code of a wait status: the exit status, or 128 + the signal number.
int ExitCode(int status);

}  // namespace vmsim
