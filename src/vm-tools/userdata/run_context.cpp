/*
 * Limits how long a script may run and prepares its command. The parent's callback and the timer
 * thread both go through `end`, which records a cause and then cancels the token. `Cause` settles
 * the same atomic, so whichever comes first wins. Destruction wakes the timer and joins it.
 */
#include "userdata/run_context.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "common/format.h"
#include "userdata/process.h"
#include "userdata/tail.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace vmtools::userdata {
userdataRunContext::userdataRunContext(const vmcommon::CancelToken& parent,
                                       std::chrono::nanoseconds timeout)
    : link(parent, [this] { end(endCause::stopping); }) {
  if (timeout.count() <= 0) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Compared by subtraction, since adding first could overflow the clock's range. With no deadline
  // set, `Cause` cannot answer timeout.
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
    // Without a timer nothing cancels the run at the deadline, so `Cause` must not report a
    // time-out either.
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
  // Cause first, then cancel: whoever sees the token ended finds the reason already set.
  settle(why);
  source.Cancel();
}

userdataRunContext::endCause userdataRunContext::Cause() {
  // With a 30 s limit, a call at 31 s settles timeout even if the timer still sleeps; had stopping
  // settled at 29 s, the exchange fails and stopping stays.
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
  // A session of its own, which makes the script the leader of its group too: it cannot reach
  // the host's line as /dev/tty, whatever the agent's terminal is.
  options.newSession = true;
  options.stdinFd = -1;  // the null device
  return userdataCommand{std::move(options), std::move(ctx)};
}

}  // namespace vmtools::userdata
