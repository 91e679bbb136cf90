/*
 * Reads a resource's limits, changes only the soft one and, if that change succeeded, puts the
 * saved pair back on destruction.
 */
#include "support/scoped_limit.h"

#include <algorithm>

namespace testkit {

ScopedLimit::ScopedLimit(Resource limited, rlim_t soft) : resource(limited) {
  if (::getrlimit(resource, &saved) != 0) {
    return;
  }
  rlimit changed = saved;
  // The system refuses a soft limit above the hard one, so with a hard limit of 4096 a request for
  // 10000 sets 4096.
  changed.rlim_cur = std::min(soft, saved.rlim_max);
  ok = ::setrlimit(resource, &changed) == 0;
}

ScopedLimit::~ScopedLimit() {
  if (ok) {
    ::setrlimit(resource, &saved);
  }
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  limit.emplace(RLIMIT_FSIZE, bytes);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  limit.reset();
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

}  // namespace testkit
