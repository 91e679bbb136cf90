#include "stop_signals.h"

#include <pthread.h>

namespace vmcommon {

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SIG_ERR comes only for a signal that cannot be caught or ignored, which SIGPIPE is not.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  return set;
}

bool StopSignalPending(const sigset_t& set) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) {
    return false;
  }
  return (sigismember(&set, SIGINT) != 0 && sigismember(&pending, SIGINT) != 0) ||
         (sigismember(&set, SIGTERM) != 0 && sigismember(&pending, SIGTERM) != 0);
}

int WaitForStopSignal(const sigset_t& set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace vmcommon
