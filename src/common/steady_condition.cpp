/*
 * Implements the timed waits over a pthread condition variable, with one version of the
 * constructor and of WaitUntil per platform. A timeout becomes a steady-clock deadline once, and
 * each wait then works out from the current time how much of it is left. Both versions look at the
 * clock again after waking, so a wake-up past the deadline counts as a timeout.
 */
#include "steady_condition.h"

#include <cerrno>
#include <limits>

namespace vmcommon {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

timespec TimeLeft(SteadyCondition::Clock::time_point now,
                  SteadyCondition::Clock::time_point deadline) {
  if (deadline <= now) {
    return timespec{0, 0};
  }
  const nanoseconds left = duration_cast<nanoseconds>(deadline - now);
  const seconds whole = duration_cast<seconds>(left);
  timespec out{};
  // A span too long for time_t is capped, since the cast below would otherwise lose its high part.
  if (whole.count() > std::numeric_limits<time_t>::max()) {
    out.tv_sec = std::numeric_limits<time_t>::max();
    return out;
  }
  out.tv_sec = static_cast<time_t>(whole.count());
  out.tv_nsec = static_cast<long>((left - whole).count());
  return out;
}

SteadyCondition::Clock::time_point SteadyCondition::DeadlineAfter(nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout.count() <= 0) {
    return now;
  }
  // Compares with the room left on the clock before adding, because the sum itself could overflow.
  if (timeout >= duration_cast<nanoseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + duration_cast<Clock::duration>(timeout);
}

#ifdef __APPLE__

SteadyCondition::SteadyCondition() { pthread_cond_init(&cond, nullptr); }

bool SteadyCondition::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (now >= deadline) {
    return false;
  }
  // The relative wait is measured by the kernel from now, whatever the wall clock does.
  const timespec left = TimeLeft(now, deadline);
  pthread_cond_timedwait_relative_np(&cond, lock.mutex()->native_handle(), &left);
  // The wait's own result is not needed: the clock alone tells whether the deadline has passed.
  return Clock::now() < deadline;
}

#else

SteadyCondition::SteadyCondition() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &attr);
  pthread_condattr_destroy(&attr);
}

bool SteadyCondition::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (now >= deadline) {
    return false;
  }
  // libstdc++'s steady_clock is CLOCK_MONOTONIC, so the deadline is its time plus what is left.
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  const timespec left = TimeLeft(now, deadline);
  // The extra 1 leaves room for the carry from the nanoseconds below.
  if (at.tv_sec > std::numeric_limits<time_t>::max() - left.tv_sec - 1) {
    at.tv_sec = std::numeric_limits<time_t>::max();
  } else {
    at.tv_sec += left.tv_sec;
    at.tv_nsec += left.tv_nsec;
    // Both parts are under a second, so one carry is enough: 0.7 s + 0.6 s gives 1,300,000,000 ns,
    // stored as one second more and 300,000,000 ns.
    if (at.tv_nsec >= 1'000'000'000) {
      at.tv_nsec -= 1'000'000'000;
      ++at.tv_sec;
    }
  }
  if (pthread_cond_timedwait(&cond, lock.mutex()->native_handle(), &at) == ETIMEDOUT) {
    return false;
  }
  return Clock::now() < deadline;
}

#endif

SteadyCondition::~SteadyCondition() { pthread_cond_destroy(&cond); }

void SteadyCondition::NotifyOne() { pthread_cond_signal(&cond); }

void SteadyCondition::NotifyAll() { pthread_cond_broadcast(&cond); }

void SteadyCondition::Wait(std::unique_lock<std::mutex>& lock) {
  pthread_cond_wait(&cond, lock.mutex()->native_handle());
}

}  // namespace vmcommon
