#include "userdata/log_lines.h"

#include "common/format.h"
#include "common/write_all.h"
#include "utils/log.h"
#include "utils/utc_time.h"

namespace vmtools::userdata {
namespace {

void appendLine(int fd, const std::string& line) {
  // The log is an operator's record; a line that cannot be written does not stop the run.
  (void)vmcommon::WriteAll(fd, line);
}

}  // namespace

void writeUserdataLogStart(int logFd) {
  appendLine(logFd, "[kivo-vm-tools] userdata started at " + utils::UtcNow() + "\n");
}

void writeUserdataLogFinish(int logFd, UserdataStatus status, int64_t exitCode) noexcept {
  try {
    appendLine(logFd, fmt::format("\n[kivo-vm-tools] userdata finished with status {} (exit "
                                  "code {}) at {}\n",
                                  vmcommon::Quote(StatusName(status)), exitCode, utils::UtcNow()));
  } catch (const std::exception&) {
    // Out of memory: the section stays without its end, the run goes on to its hooks.
  }
}

}  // namespace vmtools::userdata
