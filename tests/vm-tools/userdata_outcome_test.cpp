/*
 * Checks how the ways a run can end are reduced to one error and one exit code, without starting a
 * process. Each case fills in a wait error, a wait status, a copy error, and whether the output
 * stayed open and the context ended, and passes them to userdataOutcome.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string_view>

#include "userdata/process.h"

namespace vmtools::userdata {
namespace {

// Wait statuses in the traditional layout, which Linux and macOS share.
constexpr int exited(int code) { return code << 8; }
// A signal number sits in the low bits, an exit code one byte higher: exited(3) is 768,
// killedBy(SIGKILL) is 9.
constexpr int killedBy(int signal) { return signal; }

// Which of the things that can go wrong in one run decides its outcome, and its exit code.
TEST(UserdataOutcome, FirstCauseInOrderOfPrecedence) {
  const vmcommon::Error waitFailed("wait: no child processes");
  const vmcommon::Error copyFailed("write /var/log/kivo/userdata.log: no space left on device");
  struct Case {
    std::string_view name;
    userdataRunEnd end;
    std::string_view wantError;  // empty: success
    int64_t wantExitCode;
  };
  // Several cases set more than one cause, which is what tests the order: wait error, the script's
  // own failure, failed copy, open output, ended context. Only a non-zero exit gives its own code;
  // the other failures give -1.
  const Case cases[] = {
      {"clean exit", {std::nullopt, exited(0), std::nullopt, false, false}, "", -1},
      {"non-zero exit", {std::nullopt, exited(3), std::nullopt, false, false}, "exit status 3", 3},
      {"killed",
       {std::nullopt, killedBy(SIGKILL), std::nullopt, false, true},
       "signal: killed",
       -1},
      {"the wait failed before all else",
       {waitFailed, exited(3), copyFailed, true, true},
       "wait: no child processes",
       -1},
      {"the script's failure before a failed copy",
       {std::nullopt, exited(2), copyFailed, true, false},
       "exit status 2",
       2},
      {"a failed copy of a clean run",
       {std::nullopt, exited(0), copyFailed, true, true},
       copyFailed.Text(),
       -1},
      {"output left open",
       {std::nullopt, exited(0), std::nullopt, true, true},
       "output still open after the grace period",
       -1},
      {"context ended, script exited 0",
       {std::nullopt, exited(0), std::nullopt, false, true},
       "context canceled",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const userdataRunOutcome got = userdataOutcome(c.end);
    // The exit code is compared for failures only, so the -1 of the clean exit is not checked.
    if (c.wantError.empty()) {
      EXPECT_FALSE(got.error) << got.error->Text();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Text(), c.wantError);
      EXPECT_EQ(got.exitCode, c.wantExitCode);
    }
  }
}

}  // namespace
}  // namespace vmtools::userdata
