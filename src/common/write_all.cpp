#include "write_all.h"

#include <unistd.h>

#include <cerrno>

#include "format.h"
#include "rotated_output.h"

namespace vmcommon {

namespace {

// A write that took nothing, which no file or device should answer.
constexpr int shortWrite = -1;

std::string reason(int err) { return err == shortWrite ? "short write" : ErrnoText(err); }

// 0 once all is written, the errno of the failed write, or shortWrite.
int writeAll(int fd, std::string_view data) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    CheckRotatedOutput();
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : shortWrite;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view data) {
  if (const int err = writeAll(fd, data); err != 0) {
    return Error("write: " + reason(err));
  }
  return Ok();
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  if (const int err = writeAll(fd, data); err != 0) {
    return Error("write " + std::string(path) + ": " + reason(err));
  }
  return Ok();
}

}  // namespace vmcommon
