/*
 * Keeps the open count and its peak in atomics, without a lock.
 */
#include "server/connection_tally.h"

#include "common/return_free_memory.h"

namespace vmmeta::server {

void connectionTally::Opened() {
  const int now = open.fetch_add(1, std::memory_order_relaxed) + 1;
  int busiest = busiestSinceTrim.load(std::memory_order_relaxed);
  // A failed exchange reloads busiest, so a higher peak from another thread ends the loop.
  while (now > busiest &&
         !busiestSinceTrim.compare_exchange_weak(busiest, now, std::memory_order_relaxed)) {
  }
}

void connectionTally::Closed() {
  // fetch_sub returns the old count: 1 means none remain, and only then is the peak reset.
  if (open.fetch_sub(1, std::memory_order_relaxed) == 1 &&
      busiestSinceTrim.exchange(0, std::memory_order_relaxed) >= trimAfter) {
    vmcommon::ReturnFreeMemory();
  }
}

}  // namespace vmmeta::server
