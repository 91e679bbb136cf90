// How the serial line is opened, on real pseudo-terminals of this machine (Linux or macOS), and
// with Darwin's answer put in where a pseudo-terminal here cannot give it (a held callout twin).
#include "host_link/serial_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vmtools::host_link {
namespace {

using vmcommon::UniqueFd;

// A fresh pseudo-terminal: the master here, the slave by its path.
struct pseudoTerminal {
  UniqueFd master;
  std::string slavePath;
};

pseudoTerminal openPseudoTerminal() {
  pseudoTerminal pty;
  pty.master.Reset(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!pty.master || ::grantpt(pty.master.Get()) != 0 || ::unlockpt(pty.master.Get()) != 0) {
    return {};
  }
  const char* name = ::ptsname(pty.master.Get());
  pty.slavePath = name != nullptr ? name : "";
  return pty;
}

// Runs `body` in a child process and returns its exit status, or -1 when it did not exit.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(SerialDevice, CalloutTwinIsTheCuNodeBesideTheTtyNode) {
  const struct {
    const char* path;
    const char* twin;
  } cases[] = {
      {"/dev/tty.virtio", "/dev/cu.virtio"},
      {"/dev/tty.virtio1", "/dev/cu.virtio1"},
      {"tty.x", "cu.x"},
      {"/dev/ttys003", ""},
      {"/dev/pts/3", ""},
      {"/tmp/tty.d/line", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calloutTwin(c.path), c.twin) << c.path;
  }
}

TEST(SerialDevice, RestrictToRootLeavesBothNodesToTheOwnerAlone) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const std::string line = dir.Write("tty.line", "");
  const std::string twin = dir.Write("cu.line", "");
  for (const std::string& node : {line, twin}) {
    ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  }
  restrictToRoot(line);
  for (const std::string& node : {line, twin}) {
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << node;
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 0u) << node;
    }
  }
  // A line without a twin, and no line at all: the open that follows tells about the device.
  restrictToRoot(dir / "tty.lonely");
  dir.Write("tty.single", "");
  restrictToRoot(dir / "tty.single");
  if (::geteuid() == 0) {
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(SerialDevice, OpenedLineBlocksAndStaysWithThisProcess) {
  const pseudoTerminal pty = openPseudoTerminal();
  ASSERT_FALSE(pty.slavePath.empty());
  UniqueFd line = openSerialDevice(pty.slavePath);
  ASSERT_TRUE(line) << std::strerror(errno);
  // The reader relies on blocking reads; commands and scripts never inherit the line.
  EXPECT_EQ(::fcntl(line.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(line.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

// launchd starts the daemon as the leader of a session without a controlling terminal, which
// the first terminal it opens would become, unless opened with O_NOCTTY. The plain open shows
// that this system does hand the terminal over.
TEST(SerialDevice, SessionLeaderThatOpensTheLineGetsNoControllingTerminal) {
  const struct {
    const char* name;
    bool controlling;
    std::function<int(const std::string&)> open;
  } cases[] = {
      {"openSerialDevice", false,
       [](const std::string& path) { return openSerialDevice(path).Release(); }},
      {"a plain open", true, [](const std::string& path) { return ::open(path.c_str(), O_RDWR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pseudoTerminal pty = openPseudoTerminal();
    ASSERT_FALSE(pty.slavePath.empty());
    // 0: no controlling terminal; 1: the line is it; 2: the set-up failed.
    const int status = inChild([&] {
      if (::setsid() < 0 || c.open(pty.slavePath) < 0) {
        return 2;
      }
      return ::open("/dev/tty", O_RDWR | O_NOCTTY) >= 0 ? 1 : 0;
    });
    EXPECT_EQ(status, c.controlling ? 1 : 0);
  }
}

// Later opens of a held line fail with EBUSY, except for root, so the second opener here is
// another user.
TEST(SerialDevice, HeldLineAnswersASecondOpenerBusy) {
  const pseudoTerminal pty = openPseudoTerminal();
  ASSERT_FALSE(pty.slavePath.empty());
  ASSERT_EQ(::chmod(pty.slavePath.c_str(), 0666), 0);
  UniqueFd holder = openSerialDevice(pty.slavePath);
  ASSERT_TRUE(holder);
  holdExclusively(holder.Get(), pty.slavePath);

  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody == nullptr) {
    GTEST_SKIP() << "running as root, and there is no user \"nobody\" to open the line as";
  }
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 0;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 0;
  // 0: EBUSY; 1: opened; 2: another error; 3: could not become another user.
  const int status = inChild([&] {
    if (::geteuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      return 3;
    }
    const UniqueFd second = openSerialDevice(pty.slavePath);
    if (second) {
      return 1;
    }
    return errno == EBUSY ? 0 : 2;
  });
  EXPECT_EQ(status, 0);

  releaseExclusiveHold(holder.Get());
  const int afterRelease = inChild([&] {
    if (::geteuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      return 3;
    }
    return openSerialDevice(pty.slavePath) ? 1 : 0;
  });
  EXPECT_EQ(afterRelease, 1);
}

// Darwin, while the callout twin of a line is open: an open of the dial-in node waits until the
// twin is closed, unless it does not wait (O_NONBLOCK): then it fails with EBUSY. A pty here has
// no twin, so this opener answers as Darwin would, and tells a waiting open by ETIMEDOUT rather
// than hang the test.
int openWhileTwinIsHeld(const char* /*path*/, int flags) {
  errno = (flags & O_NONBLOCK) != 0 ? EBUSY : ETIMEDOUT;
  return -1;
}

TEST(SerialDevice, HeldTwinAnswersBusyRatherThanHangingTheOpen) {
  errno = 0;
  const UniqueFd line = openSerialDevice("/dev/tty.virtio", openWhileTwinIsHeld);
  EXPECT_FALSE(line);
  EXPECT_EQ(errno, EBUSY);

  // Once the twin is free the open goes through, and the line blocks again for the reader.
  const pseudoTerminal pty = openPseudoTerminal();
  ASSERT_FALSE(pty.slavePath.empty());
  int flagsSeen = 0;
  const UniqueFd freed = openSerialDevice("/dev/tty.virtio", [&](const char*, int flags) {
    flagsSeen = flags;
    return ::open(pty.slavePath.c_str(), flags);
  });
  ASSERT_TRUE(freed);
  EXPECT_NE(flagsSeen & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(freed.Get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace vmtools::host_link
