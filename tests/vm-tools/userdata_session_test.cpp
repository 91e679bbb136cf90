// A userdata script leads a session of its own, on Linux and macOS alike: it has no controlling
// terminal to reach the host's line through, and when its run ends it is killed with its group.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

// Whether a process has ended; a zombie that nobody has reaped yet counts, where /proc tells.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return errno == ESRCH;
  }
  const auto stat = testkit::ReadProcessStat(pid);
  return stat && stat->State == 'Z';
}

class UserdataSession : public UserdataTest {};

TEST_F(UserdataSession, ScriptLeadsItsOwnSessionAndIsKilledWithItsGroup) {
  ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", "2s");
  const std::string pids = dir / "pids";
  pid_t leader = 0;
  pid_t background = 0;
  pid_t leaderSession = -1;
  pid_t backgroundSession = -1;
  pid_t backgroundGroup = -1;
  // Looks at the script's processes while they run.
  std::thread observer([&] {
    std::istringstream(AwaitFile(pids)) >> leader >> background;
    if (leader > 0 && background > 0) {
      leaderSession = ::getsid(leader);
      backgroundSession = ::getsid(background);
      backgroundGroup = ::getpgid(background);
    }
  });
  const host_link::Envelope report =
      Run("if (: <>/dev/tty) 2>/dev/null; then echo 'opened /dev/tty'; fi\n"
          "sleep 40 &\necho \"$$ $!\" > " +
          pids + "\nwait\n");
  observer.join();
  EXPECT_EQ(Field(report, "status"), "timeout");
  EXPECT_EQ(Field(report, "output"), "") << "the script reached a terminal through /dev/tty";
  ASSERT_GT(leader, 0);
  ASSERT_GT(background, 0);
  EXPECT_EQ(leaderSession, leader) << "the script does not lead a session of its own";
  EXPECT_EQ(backgroundSession, leader);
  EXPECT_EQ(backgroundGroup, leader);
  EXPECT_NE(leaderSession, ::getsid(0));
  EXPECT_TRUE(Eventually([&] { return ended(leader) && ended(background); }, 5s, 10ms))
      << "a process of the script's group outlived its run";
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
