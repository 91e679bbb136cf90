#pragma once

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace vmcommon {

// A condition variable whose timed waits follow the monotonic clock on every platform. Apple's
// libc++ turns std::condition_variable's timed waits into wall-clock deadlines, so a clock
// stepped back would stretch them; this one waits on CLOCK_MONOTONIC (Linux) or for a relative
// time recomputed from the steady clock after every wake-up (macOS).
class SteadyCondition {
 public:
  using Clock = std::chrono::steady_clock;

  SteadyCondition();
  ~SteadyCondition();
  SteadyCondition(const SteadyCondition&) = delete;
  SteadyCondition& operator=(const SteadyCondition&) = delete;

  void NotifyOne();
  void NotifyAll();

  // Blocks until notified (or woken spuriously). `lock` holds its mutex.
  void Wait(std::unique_lock<std::mutex>& lock);
  // Blocks until notified, woken spuriously or `deadline` has passed; false once it has passed.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

  template <class Predicate>
  void Wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    while (!ready()) {
      Wait(lock);
    }
  }
  // Returns ready() as it stands when the wait ends: true unless the deadline passed first.
  template <class Predicate>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate ready) {
    while (!ready()) {
      if (!WaitUntil(lock, deadline)) {
        return ready();
      }
    }
    return true;
  }
  template <class Predicate>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
               Predicate ready) {
    return WaitUntil(lock, DeadlineAfter(timeout), ready);
  }

  // now + timeout, saturated at the latest time the clock can tell.
  static Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout);

 private:
  pthread_cond_t cond;
};

// The time left from `now` until `deadline` as a timespec; zero once the deadline has passed.
timespec TimeLeft(SteadyCondition::Clock::time_point now,
                  SteadyCondition::Clock::time_point deadline);

}  // namespace vmcommon
