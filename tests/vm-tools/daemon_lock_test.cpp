// The lock that keeps a second daemon from starting: who holds it, that its end (an orderly one
// or a crash) frees it, that children never keep it, and that what is put at its path in place
// of the file is refused rather than followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "agent/startup_lock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vmtools {
namespace {

using testkit::ModeOf;
using testkit::ReadFile;
using testkit::TempDir;

std::string pidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

std::string refusal(pid_t holder, const std::string& path) {
  return "another kivo-vm-tools daemon is running as process " + std::to_string(holder) +
         ": it holds " + path;
}

// A child process that has taken the lock at `path`; ended with SIGKILL, as a crash ends it.
class lockHolder {
 public:
  explicit lockHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto lock = agent::TakeDaemonLock(path);
      const char answer = lock ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) == 1) {
        ::pause();
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(ready[0]);
  }
  ~lockHolder() { Crash(); }
  lockHolder(const lockHolder&) = delete;
  lockHolder& operator=(const lockHolder&) = delete;

  void Crash() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
};

TEST(DaemonLock, HeldByOneProcessAtATimeUntilItEnds) {
  TempDir dir;
  const std::string path = dir / "run/kivo/daemon.lock";
  // What a daemon of an earlier boot left, longer than any pid of this one.
  testkit::WriteFile(path, "4194999999\n");

  {
    lockHolder first(path);
    EXPECT_EQ(ReadFile(path), pidLine(first.Pid()));
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(dir / "run/kivo"), 0755u);
    auto second = agent::TakeDaemonLock(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(agent::ErrDaemonRunning));
    EXPECT_EQ(second.error().Text(), refusal(first.Pid(), path));
    EXPECT_EQ(ReadFile(path), pidLine(first.Pid())) << "the refused one wrote";

    // A crash frees it: the kernel drops the lock with the process.
    first.Crash();
  }
  auto taken = agent::TakeDaemonLock(path);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(ReadFile(path), pidLine(::getpid()));

  // Within one process too, a second open of the file does not get it.
  auto again = agent::TakeDaemonLock(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), refusal(::getpid(), path));

  // Closing the descriptor frees it, although a program started meanwhile still runs. The pipe
  // closes at the child's exec, which is when the lock's descriptor goes too.
  int execed[2];
  ASSERT_EQ(::pipe(execed), 0);
  ASSERT_EQ(::fcntl(execed[1], F_SETFD, FD_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ::close(execed[1]);
  char none = 0;
  EXPECT_EQ(::read(execed[0], &none, 1), 0);
  ::close(execed[0]);
  taken->Reset();
  auto afterChild = agent::TakeDaemonLock(path);
  EXPECT_TRUE(afterChild) << "the child kept the lock: " << afterChild.error().Text();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// What another may have put at the path, or in place of the folder: not followed, not waited
// on, and the daemon does not start.
TEST(DaemonLock, RefusesWhatIsNotItsFile) {
  struct refusedCase {
    const char* name;
    void (*plant)(const TempDir& dir);
  };
  const refusedCase cases[] = {
      {"a link to another file",
       [](const TempDir& dir) {
         testkit::WriteFile(dir / "run/kivo/.keep", "");
         ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "run/kivo/daemon.lock").c_str()), 0);
       }},
      {"a FIFO",
       [](const TempDir& dir) {
         testkit::WriteFile(dir / "run/kivo/.keep", "");
         ASSERT_EQ(::mkfifo((dir / "run/kivo/daemon.lock").c_str(), 0600), 0);
       }},
      {"a folder",
       [](const TempDir& dir) { testkit::WriteFile(dir / "run/kivo/daemon.lock/.keep", ""); }},
      {"a link in place of the folder",
       [](const TempDir& dir) {
         testkit::WriteFile(dir / "elsewhere/.keep", "");
         testkit::WriteFile(dir / "run/.keep", "");
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "run/kivo").c_str()), 0);
       }},
  };
  for (const refusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testkit::WriteFile(dir / "target", "kept\n");
    c.plant(dir);
    auto lock = agent::TakeDaemonLock(dir / "run/kivo/daemon.lock");
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().Is(agent::ErrDaemonRunning)) << lock.error().Text();
    EXPECT_NE(lock.error().Text().find(dir / "run/kivo"), std::string::npos) << lock.error().Text();
    EXPECT_EQ(ReadFile(dir / "target"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/daemon.lock"));
  }
}

}  // namespace
}  // namespace vmtools
