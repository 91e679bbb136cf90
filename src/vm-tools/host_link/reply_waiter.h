#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/cancel.h"
#include "common/steady_condition.h"

namespace vmtools::host_link {

// A one-place signal: holds at most one wake-up, which carries no value.
class replySlot {
 public:
  // Puts a wake-up in the slot unless it holds one already. Never blocks for long.
  void Wake();
  // Waits until a wake-up arrives, `timeout` passes or `stop` is cancelled; takes the wake-up.
  // False on time-out or cancellation.
  bool WaitFor(std::chrono::nanoseconds timeout, const vmcommon::CancelToken& stop = {});

 private:
  std::mutex mutex;
  vmcommon::SteadyCondition cv;
  bool woken = false;  // Guarded by mutex.
};

// Connects requests to the next inbound message of the same action.
class replyWaiter {
 public:
  // Registers a new, empty slot for `action`, replacing any earlier one.
  std::shared_ptr<replySlot> expect(const std::string& action);
  // Wakes the slot of `action`, if any. Called by the reader; never blocks.
  void notify(const std::string& action);

 private:
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<replySlot>> pending;  // Guarded by mutex.
};

}  // namespace vmtools::host_link
