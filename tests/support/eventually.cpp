/*
 * Polls a condition on the steady clock; it is tested again after each sleep, so success during
 * the last one still counts.
 */
#include "support/eventually.h"

#include <thread>

namespace testkit {

bool Eventually(const std::function<bool()>& condition, std::chrono::nanoseconds limit,
                std::chrono::nanoseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testkit
