#pragma once

#include "common/result.h"
#include "common/unique_fd.h"
#include "server/poller.h"

namespace vmmeta::server {

// A pipe through which any thread wakes the thread that waits in a poller watching its reading
// end. Both ends are non-blocking: a full pipe wakes the waiter just as well.
class wakeup {
 public:
  // Errors read "pipe: <reason>".
  static vmcommon::Result<wakeup> Open();

  // The descriptor to watch for reading.
  [[nodiscard]] int Fd() const { return reader.Get(); }

  // Wakes the waiter. Any thread.
  void Notify() const;

  // Empties the pipe, for its next Notify to be reported again; the waiter calls it once the
  // poller has reported the pipe.
  void Drain() const;

 private:
  wakeup(vmcommon::UniqueFd r, vmcommon::UniqueFd w) : reader(std::move(r)), writer(std::move(w)) {}

  vmcommon::UniqueFd reader;
  vmcommon::UniqueFd writer;
};

// A poller that watches a wakeup of its own, reported under the null token: a thread's wait that
// other threads can end.
struct wakeablePoller {
  // Errors are the poller's or the wakeup's.
  static vmcommon::Result<wakeablePoller> Open();

  poller Events;
  wakeup Wake;
};

}  // namespace vmmeta::server
