#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "userdata/process.h"

namespace vmtools::userdata {
namespace {

// macOS answers waitid(WEXITED | WNOWAIT) for a child that only stopped or continued: the wait
// goes on until the child has really ended, whatever the platform answers in between.
TEST(WaitUntilEnded, WaitsPastStopsAndContinues) {
  struct Case {
    std::string_view name;
    std::vector<int> codes;  // si_code of each answer; 0 stands for a failed call (ECHILD)
    int wantCalls;
    int wantErrno;
  };
  const Case cases[] = {
      {"exited", {CLD_EXITED}, 1, 0},
      {"stopped, continued, killed", {CLD_STOPPED, CLD_CONTINUED, CLD_KILLED}, 3, 0},
      {"stopped, dumped core", {CLD_STOPPED, CLD_DUMPED}, 2, 0},
      {"stopped, then the call fails", {CLD_STOPPED, 0}, 2, ECHILD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int got = waitUntilEnded([&](siginfo_t& info) {
      const int code = c.codes.at(static_cast<size_t>(calls++));
      if (code == 0) {
        errno = ECHILD;
        return -1;
      }
      info.si_code = code;
      return 0;
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(got, c.wantErrno);
  }
}

}  // namespace
}  // namespace vmtools::userdata
