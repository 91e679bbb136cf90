// Telling a live daemon from the pid a dead one left: alive, and the same program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "status_command/program.h"

namespace vmtools::status_command {
namespace {

TEST(StatusProgram, OnlyALiveProcessOfThisProgramCounts) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The same program, alive, until killed.
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(RunsThisProgram(::getpid()));
  EXPECT_TRUE(RunsThisProgram(child));
  EXPECT_FALSE(RunsThisProgram(::getppid())) << "alive, but another program";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(RunsThisProgram(child)) << "ended";
  EXPECT_FALSE(RunsThisProgram(0));
  EXPECT_FALSE(RunsThisProgram(-1));
}

}  // namespace
}  // namespace vmtools::status_command
