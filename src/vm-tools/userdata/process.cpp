#include "userdata/process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cloexec_fd.h"
#include "common/eintr.h"
#include "common/format.h"
#include "common/write_all.h"
#include "userdata/tail.h"

namespace vmtools::userdata {
namespace {

using vmcommon::Error;
using vmcommon::UniqueFd;

// One read's worth: a full pipe buffer on both Linux and macOS.
constexpr size_t copyChunk = size_t{64} * 1024;

// What the tasks of one run share. The waiter reports the end of the process, the copiers the
// end of their streams, the context callback a cancellation; the run waits on `changed`.
struct runState {
  std::mutex mutex;
  vmcommon::SteadyCondition changed;
  // Guarded by mutex.
  bool started = false;
  bool abandoned = false;  // the process will never start: the waiter gives up
  pid_t pid = -1;
  bool exited = false;  // ended; it stays unreaped, and its pid ours, until `reaped`
  bool reaped = false;  // set before the reaping: no kill may name the pid or its group after it
  std::optional<Error> waitError;
  bool cancelled = false;
  // When the grace ends at the latest because the agent is stopping.
  vmcommon::SteadyCondition::Clock::time_point stopGraceEnd =
      vmcommon::SteadyCondition::Clock::time_point::max();
  int copiersRunning = 0;
  std::optional<Error> copyError;

  void finishCopier(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    if (error && !copyError) {
      copyError = std::move(error);
    }
    --copiersRunning;
    changed.NotifyAll();
  }
};

// Copies one output stream into the tail and the log until its end, a failure, or until the
// wake-up descriptor says that the grace has run out. Closes the stream on its way out.
void copyStream(UniqueFd stream, std::unique_ptr<char[]> buffer, int wakeFd, tailBuffer* tail,
                int logFd, runState* state) {
  std::optional<Error> failure;
  for (;;) {
    pollfd fds[2] = {{stream.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (vmcommon::RetryEintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      failure = Error("poll: " + vmcommon::ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::read(stream.Get(), buffer.get(), copyChunk); });
    if (n == 0) {
      break;
    }
    if (n < 0) {
      failure = Error("read: " + vmcommon::ErrnoText(errno));
      break;
    }
    const std::string_view chunk(buffer.get(), static_cast<size_t>(n));
    tail->Write(chunk);
    if (logFd >= 0) {
      if (auto written = vmcommon::WriteAll(logFd, chunk); !written) {
        // Stop reading: the script sees a closed pipe rather than an agent that stalls.
        failure = written.error();
        break;
      }
    }
  }
  stream.Reset();
  state->finishCopier(std::move(failure));
}

// How long to wait before asking again about a child that is stopped, not ended.
constexpr std::chrono::milliseconds stoppedChildPause{10};

// Waits for the process to end, and notes it without reaping it: the process stays a zombie,
// which keeps its pid, and so its group's id, from being reused while a cancellation may still
// kill the group. The run reaps it once no kill can follow.
void waitForProcess(runState* state) {
  pid_t pid = -1;
  {
    std::unique_lock lock(state->mutex);
    state->changed.Wait(lock, [&] { return state->started || state->abandoned; });
    if (!state->started) {
      return;
    }
    pid = state->pid;
  }
  const int seenErrno = waitUntilEnded([pid](siginfo_t& info) {
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  });
  std::lock_guard lock(state->mutex);
  state->exited = true;
  if (seenErrno != 0) {
    state->waitError = Error("wait: " + vmcommon::ErrnoText(seenErrno));
  }
  state->changed.NotifyAll();
}

// The tasks of one run; joined on every way out.
class runTasks {
 public:
  // Room for every task up front: a joinable thread must never be dropped by a failed append.
  runTasks() { tasks.reserve(3); }
  ~runTasks() { JoinAll(); }
  runTasks(const runTasks&) = delete;
  runTasks& operator=(const runTasks&) = delete;
  void Add(std::thread task) { tasks.push_back(std::move(task)); }
  void JoinAll() {
    for (std::thread& t : tasks) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  std::vector<std::thread> tasks;
};

userdataRunOutcome failed(Error error) { return {std::move(error), -1}; }

// The pipes of one run: the script's output (its error output too when there is no log), its
// error output when there is a log, and the wake-up that ends the copiers after the grace.
struct runPipes {
  vmcommon::Pipe out;
  std::optional<vmcommon::Pipe> err;
  vmcommon::Pipe wake;

  void CloseWriteEnds() {
    out.write.Reset();
    if (err) {
      err->write.Reset();
    }
  }
};

vmcommon::Result<runPipes> makeRunPipes(bool separateErrors) {
  auto out = vmcommon::MakePipe();
  if (!out) {
    return out.error();
  }
  std::optional<vmcommon::Pipe> err;
  if (separateErrors) {
    auto made = vmcommon::MakePipe();
    if (!made) {
      return made.error();
    }
    err = std::move(*made);
  }
  auto wake = vmcommon::MakePipe();
  if (!wake) {
    return wake.error();
  }
  return runPipes{std::move(*out), std::move(err), std::move(*wake)};
}

// Starts the copiers of the output streams and the waiter of the process. Buffers are made
// here, where a failure can still be answered, not inside the tasks.
void startRunTasks(runPipes& pipes, const userdataOutputWiring& wiring, runState& state,
                   runTasks& tasks) {
  state.copiersRunning = pipes.err ? 2 : 1;
  tasks.Add(std::thread(copyStream, std::move(pipes.out.read), std::make_unique<char[]>(copyChunk),
                        pipes.wake.read.Get(), wiring.tail, wiring.logFd, &state));
  if (pipes.err) {
    tasks.Add(std::thread(copyStream, std::move(pipes.err->read),
                          std::make_unique<char[]>(copyChunk), pipes.wake.read.Get(), wiring.tail,
                          wiring.logFd, &state));
  }
  tasks.Add(std::thread(waitForProcess, &state));
}

// Waits until the process has ended or its context has, then for the copiers, up to `grace`
// after that and never past the agent's stop: a process the script left running may hold the
// output open. Past the grace the copiers are woken to give up, and a process that outlived its
// cancellation is killed. Whether the grace ran out.
bool waitForOutput(runState& state, std::chrono::nanoseconds grace, int wakeFd) {
  std::unique_lock lock(state.mutex);
  state.changed.Wait(lock, [&] { return state.exited || state.cancelled; });
  const bool graceAfterCancel = !state.exited;
  const auto graceEnd = vmcommon::SteadyCondition::DeadlineAfter(grace);
  const auto deadline = [&] { return std::min(graceEnd, state.stopGraceEnd); };
  while (state.copiersRunning != 0 && vmcommon::SteadyCondition::Clock::now() < deadline()) {
    state.changed.WaitUntil(lock, deadline());
  }
  if (state.copiersRunning == 0) {
    return false;
  }
  const char byte = 0;
  (void)vmcommon::RetryEintr([&] { return ::write(wakeFd, &byte, 1); });
  if (graceAfterCancel && !state.exited) {
    ::kill(state.pid, SIGKILL);
  }
  return true;
}

}  // namespace

int waitUntilEnded(const std::function<int(siginfo_t&)>& waitOnce) {
  for (;;) {
    siginfo_t info{};
    if (vmcommon::RetryEintr([&] { return waitOnce(info); }) != 0) {
      return errno;
    }
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      return 0;
    }
    std::this_thread::sleep_for(stoppedChildPause);
  }
}

userdataRunOutcome userdataOutcome(const userdataRunEnd& end) {
  if (end.waitError) {
    return failed(*end.waitError);
  }
  const int status = end.waitStatus;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {Error(utils::ExitStatusText(status)), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  if (end.copyError) {
    return failed(*end.copyError);
  }
  if (end.closedByGrace) {
    return failed(Error("output still open after the grace period"));
  }
  if (end.cancelled) {
    return failed(Error("context canceled"));
  }
  return {};
}

namespace {

// The callbacks that watch a run's context and the agent's stop; registered before the process
// exists, so that neither can fall between a check and the start.
struct runWatch {
  std::optional<vmcommon::CancelCallback> onCancel;
  std::optional<vmcommon::CancelCallback> onStop;

  void Start(const userdataCommand& command, const userdataOutputWiring& wiring, runState& state) {
    // The whole group goes, so that nothing the script started outlives a time-out or the
    // agent; but only while the leader is unreaped, which keeps the group's id ours.
    onCancel.emplace(command.ctx, [&state] {
      std::lock_guard lock(state.mutex);
      state.cancelled = true;
      if (state.started && !state.reaped) {
        ::kill(-state.pid, SIGKILL);
      }
      state.changed.NotifyAll();
    });
    onStop.emplace(wiring.stopping, [&state, &wiring] {
      std::lock_guard lock(state.mutex);
      state.stopGraceEnd = vmcommon::SteadyCondition::DeadlineAfter(wiring.stopGrace);
      state.changed.NotifyAll();
    });
  }

  void Stop() {
    onCancel.reset();
    onStop.reset();
  }
};

bool cancelledAlready(runState& state) {
  std::lock_guard lock(state.mutex);
  return state.cancelled;
}

vmcommon::Result<pid_t> spawnScript(const utils::SpawnOptions& options) {
  try {
    return utils::Spawn(options);
  } catch (const std::exception& e) {
    return Error(std::string("fork/exec ") + options.path + ": " + e.what());
  }
}

// Lets the waiter and the cancellation see the process.
void markStarted(runState& state, pid_t pid) {
  std::lock_guard lock(state.mutex);
  state.started = true;
  state.pid = pid;
  if (state.cancelled) {
    ::kill(-pid, SIGKILL);  // the context ended while the process was being started
  }
  state.changed.NotifyAll();
}

// Waits for the process and its output (up to the grace), ends the tasks and the watch, and
// reaps the process: what is known of the run once nothing else touches its state.
userdataRunEnd finishRun(runState& state, runTasks& tasks, runWatch& watch,
                         std::chrono::nanoseconds grace, int wakeFd, pid_t pid) {
  userdataRunEnd end;
  end.closedByGrace = waitForOutput(state, grace, wakeFd);
  tasks.JoinAll();
  {
    std::lock_guard lock(state.mutex);
    state.reaped = true;
  }
  watch.Stop();

  end.waitError = state.waitError;
  if (!end.waitError) {
    auto reaped = utils::WaitForExit(pid);
    if (reaped) {
      end.waitStatus = *reaped;
    } else {
      end.waitError = reaped.error();
    }
  }
  end.copyError = state.copyError;
  end.cancelled = state.cancelled;
  return end;
}

}  // namespace

userdataRunOutcome runUserdataCommand(const userdataCommand& command,
                                      const userdataOutputWiring& wiring) {
  auto pipes = makeRunPipes(wiring.logFd >= 0);
  if (!pipes) {
    return failed(pipes.error());
  }
  utils::SpawnOptions options = command.options;
  options.stdoutFd = pipes->out.write.Get();
  options.stderrFd = pipes->err ? pipes->err->write.Get() : pipes->out.write.Get();

  runState state;
  runTasks tasks;
  // Gives up the run before the process exists: the copiers see the end of their pipes once
  // our write ends close, the waiter sees `abandoned`.
  const auto abandon = [&](Error error, bool attempted) {
    {
      std::lock_guard lock(state.mutex);
      state.abandoned = true;
      state.changed.NotifyAll();
    }
    pipes->CloseWriteEnds();
    tasks.JoinAll();
    userdataRunOutcome outcome = failed(std::move(error));
    outcome.attempted = attempted;
    return outcome;
  };

  runWatch watch;
  try {
    startRunTasks(*pipes, wiring, state, tasks);
    watch.Start(command, wiring, state);
  } catch (const std::exception& e) {
    return abandon(Error(std::string("cannot start the output copiers: ") + e.what()), false);
  }
  if (cancelledAlready(state)) {
    return abandon(Error("context canceled"), false);
  }
  const vmcommon::Result<pid_t> spawned = spawnScript(options);
  if (!spawned) {
    return abandon(spawned.error(), true);
  }
  // The child holds its own copies; ours would keep the pipes open after it ends.
  pipes->CloseWriteEnds();
  markStarted(state, *spawned);
  return userdataOutcome(
      finishRun(state, tasks, watch, wiring.grace, pipes->wake.write.Get(), *spawned));
}

}  // namespace vmtools::userdata
