/*
 * Lets one thread wait for a message that another reads: expect hands out a slot, notify wakes it,
 * and WaitFor returns at once if the wake-up came first.
 */
#include "host_link/reply_waiter.h"

namespace vmtools::host_link {

void replySlot::Wake() {
  {
    std::lock_guard lock(mutex);
    woken = true;
  }
  cv.NotifyAll();
}

bool replySlot::WaitFor(std::chrono::nanoseconds timeout, const vmcommon::CancelToken& stop) {
  std::unique_lock lock(mutex);
  const bool got =
      stop.CanBeCancelled()
          ? vmcommon::WaitUntil(lock, cv, stop, vmcommon::SteadyCondition::DeadlineAfter(timeout),
                                [&] { return woken; })
          : cv.WaitFor(lock, timeout, [&] { return woken; });
  woken = false;
  return got;
}

std::shared_ptr<replySlot> replyWaiter::expect(const std::string& action) {
  auto slot = std::make_shared<replySlot>();
  std::lock_guard lock(mutex);
  // A waiter on a replaced slot is no longer woken by notify.
  pending[action] = slot;
  return slot;
}

void replyWaiter::notify(const std::string& action) {
  std::shared_ptr<replySlot> slot;
  {
    std::lock_guard lock(mutex);
    auto found = pending.find(action);
    if (found == pending.end()) {
      return;
    }
    // The shared copy keeps the slot alive if expect replaces it before Wake runs.
    slot = found->second;
  }
  slot->Wake();
}

}  // namespace vmtools::host_link
