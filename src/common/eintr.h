#pragma once

#include <cerrno>

namespace vmcommon {

// Repeats a system call while it fails with EINTR.
template <class Call>
auto RetryEintr(Call call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) {
      return result;
    }
  }
}

}  // namespace vmcommon
