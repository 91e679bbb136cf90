#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vmtools::host_link {

// Keeps a host that streams garbage from flooding the log, and lets ordinary errors through: a
// burst of `burst` lines, then one a second. Lines beyond that are counted, and the count is
// written with the next line that goes out, or on its own once the burst is over (Flush).
// Returns the lines to log rather than logging them, so that its rule is tested on its own.
class readErrorLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int burst = 10;

  // The line for a decoding error, or none when it is held back.
  std::vector<std::string> Report(const std::string& text, Clock::time_point now);
  // The count of held-back lines, once there is room for it again.
  std::vector<std::string> Flush(Clock::time_point now);
  // The count of held-back lines, room or not: the stream has ended.
  std::vector<std::string> FlushAll();
  [[nodiscard]] bool Holding() const { return suppressed > 0; }

 private:
  bool take(Clock::time_point now);

  double tokens = burst;
  Clock::time_point refilled{};
  bool started = false;
  uint64_t suppressed = 0;
};

}  // namespace vmtools::host_link
