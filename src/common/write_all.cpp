#include "write_all.h"

#include <unistd.h>

#include <cerrno>

#include "format.h"
#include "rotated_output.h"

namespace vmcommon {

Result<void> WriteAll(int fd, std::string_view data) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    CheckRotatedOutput();
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error("write: " + ErrnoText(errno));
    }
    if (n == 0) {
      return Error("write: short write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace vmcommon
