#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <optional>

namespace testkit {

// Lowers (or raises, up to the hard limit) this process's soft limit of a resource for the life
// of the object; children started meanwhile inherit it.
class ScopedLimit {
 public:
  // glibc names the resources with an enum, other systems with ints.
  using Resource = decltype(RLIMIT_NOFILE);

  ScopedLimit(Resource limited, rlim_t soft);
  ~ScopedLimit();
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

  // Whether the limit was set.
  [[nodiscard]] bool Ok() const { return ok; }

 private:
  Resource resource;
  rlimit saved{};
  bool ok = false;
};

// A file-size limit with SIGXFSZ ignored: a write past the limit fails with EFBIG, as one to a
// full disk fails, instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct sigaction previous {};
  // Set once the signal is ignored, lifted before the signal's action is restored.
  std::optional<ScopedLimit> limit;
};

}  // namespace testkit
