#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "tools.h"
#include "userdata_internal.h"
#include "utils/log.h"

namespace vmtools::vm {
namespace {

void appendLine(int fd, const std::string& line) {
  // The log is an operator's record; a line that cannot be written does not stop the run.
  (void)utils::WriteAll(fd, line);
}

}  // namespace

vmcommon::UniqueFd Tools::openUserdataLog() {
  if (auto made = mkdirAll(dirName(userdataLogPath), 0755); !made) {
    utils::Logf("Failed to create userdata log directory: {}\n", made.error().Text());
    return {};
  }
  // 0600: first-boot scripts print credentials often enough that the log is kept private.
  // Only a regular file of its own: root does not write through a link planted at the path, and
  // does not wait for ever, with the run lock held, for the reader of a FIFO.
  vmcommon::UniqueFd fd(::open(userdataLogPath.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                               0600));
  if (!fd) {
    utils::Logf("Failed to open userdata log {}: {}\n", userdataLogPath,
                vmcommon::PathErrorText("open", userdataLogPath, errno));
    return {};
  }
  if (struct stat st{}; ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    utils::Logf("Failed to open userdata log {}: open {}: not a regular file\n", userdataLogPath,
                userdataLogPath);
    return {};
  }
  appendLine(fd.Get(), "[kivo-vm-tools] userdata started at " + utcTimestamp() + "\n");
  return fd;
}

void writeUserdataLogFinish(int logFd, const std::string& status, int64_t exitCode) noexcept {
  try {
    appendLine(logFd, fmt::format("\n[kivo-vm-tools] userdata finished with status {} (exit "
                                  "code {}) at {}\n",
                                  vmcommon::Quote(status), exitCode, utcTimestamp()));
  } catch (const std::exception&) {
    // Out of memory: the section stays without its end, the run goes on to its hooks.
  }
}

}  // namespace vmtools::vm
