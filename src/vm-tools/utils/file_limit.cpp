#include "utils/file_limit.h"

#include <limits.h>

#include <algorithm>

namespace vmtools::utils {

rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur == limit.rlim_max) {
    return limit.rlim_cur;
  }
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    return raised.rlim_cur;
  }
#ifdef OPEN_MAX
  // macOS refuses a soft limit above OPEN_MAX, an unlimited hard limit included.
  raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
  if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    return raised.rlim_cur;
  }
#endif
  return limit.rlim_cur;
}

}  // namespace vmtools::utils
