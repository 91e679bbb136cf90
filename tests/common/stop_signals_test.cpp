#include "common/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace vmcommon {
namespace {

// Puts the thread's signal mask and SIGPIPE's action back as they were.
class signalStateGuard {
 public:
  signalStateGuard() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigaction(SIGPIPE, nullptr, &pipeAction);
  }
  ~signalStateGuard() {
    sigaction(SIGPIPE, &pipeAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  signalStateGuard(const signalStateGuard&) = delete;
  signalStateGuard& operator=(const signalStateGuard&) = delete;

 private:
  sigset_t mask{};
  struct sigaction pipeAction {};
};

// A stop signal sent while blocked waits, is seen as pending, and is what the wait returns;
// taking it leaves none pending.
TEST(StopSignals, WaitForTheSignalThatCame) {
  const signalStateGuard restore;
  const sigset_t stopSignals = BlockStopSignals();
  struct sigaction pipeAction {};
  sigaction(SIGPIPE, nullptr, &pipeAction);
  EXPECT_EQ(pipeAction.sa_handler, SIG_IGN);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EXPECT_FALSE(StopSignalPending(stopSignals));
    ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
    EXPECT_TRUE(StopSignalPending(stopSignals));
    EXPECT_EQ(WaitForStopSignal(stopSignals), signal);
  }
  EXPECT_FALSE(StopSignalPending(stopSignals));
}

}  // namespace
}  // namespace vmcommon
