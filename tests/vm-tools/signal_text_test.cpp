#include "utils/signal_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "utils/spawn.h"

namespace vmtools::utils {
namespace {

// The texts are macOS's names on every platform, whatever the signal's number there and
// whatever strsignal says ("Killed: 9" on macOS, "Killed" here).
TEST(SignalText, SameNamesOnEveryPlatform) {
  struct Case {
    int signal;
    std::string_view want;
  };
  const Case cases[] = {
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGSEGV, "segmentation fault"},
      {SIGBUS, "bus error"},
      {SIGABRT, "abort trap"},
      {SIGUSR1, "user defined signal 1"},
      {SIGXFSZ, "filesize limit exceeded"},
      {SIGHUP, "hangup"},
      {64, "signal 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SignalText(c.signal), c.want);
  }
}

TEST(SignalText, ExitStatusOfAKilledChildUsesTheTable) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Sanitizers catch SIGBUS and exit with a status of their own; the child must die of it.
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
    ::_exit(0);
  }
  auto status = WaitForExit(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitStatusText(*status), "signal: bus error");
}

}  // namespace
}  // namespace vmtools::utils
