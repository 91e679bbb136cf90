#include "agent/startup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/eintr.h"
#include "common/format.h"
#include "status/record_file.h"
#include "utils/files.h"

namespace vmtools::agent {
namespace {

using vmcommon::Error;
using vmcommon::PathErrorText;

// The pid at the start of the lock file; 0 when there is none.
pid_t readHolder(int fd) {
  char text[24] = {};
  const ssize_t n = vmcommon::RetryEintr([&] { return ::pread(fd, text, sizeof text - 1, 0); });
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (pid > 99'999'999) {
      return 0;
    }
    pid = pid * 10 + (text[i] - '0');
  }
  return pid;
}

// The holder writes its pid just after it has taken the lock: a first daemon's file is empty
// for a moment.
pid_t waitForHolder(int fd) {
  for (int tries = 0; tries < 50; ++tries) {
    if (const pid_t pid = readHolder(fd); pid > 0) {
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// Written over the last holder's pid, then cut to length: once a daemon has run, a reader finds
// a whole pid in the file, never an empty one.
vmcommon::Result<void> writePid(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  const auto size = static_cast<ssize_t>(text.size());
  if (vmcommon::RetryEintr([&] { return ::pwrite(fd, text.data(), text.size(), 0); }) != size ||
      ::ftruncate(fd, size) != 0) {
    return Error(PathErrorText("write", path, errno));
  }
  return vmcommon::Ok();
}

}  // namespace

vmcommon::Result<vmcommon::UniqueFd> TakeDaemonLock(const std::string& path) {
  if (auto made = status::PrepareRunFolder(utils::DirName(path)); !made) {
    return made.error();
  }
  // Not through a link; non-blocking, so that a FIFO put at the path cannot hang the start.
  vmcommon::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    return Error(PathErrorText("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return Error(PathErrorText("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error("open " + path + ": not a regular file of user " + std::to_string(::geteuid()));
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.Get(), 0600) != 0) {
    return Error(PathErrorText("chmod", path, errno));
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return Error(PathErrorText("flock", path, errno));
    }
    const pid_t holder = waitForHolder(fd.Get());
    return Error::Wrap("another kivo-vm-tools daemon is running" +
                           (holder > 0 ? " as process " + std::to_string(holder) : std::string()) +
                           ": it holds " + path,
                       ErrDaemonRunning);
  }
  if (auto written = writePid(fd.Get(), path); !written) {
    return written.error();
  }
  return fd;
}

}  // namespace vmtools::agent
