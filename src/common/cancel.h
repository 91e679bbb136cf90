#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "steady_condition.h"

// Cooperative cancellation, written once for every platform (Apple's libc++ has no
// <stop_token>): a source cancels once, its tokens see it, callbacks registered on a token run
// at the cancellation, and waits on a SteadyCondition end early when their token is cancelled.
namespace vmcommon {

namespace cancel_detail {
struct state;
struct callbackNode;
}  // namespace cancel_detail

// A view of a source's cancellation. Copies share it; a default token is never cancelled.
class CancelToken {
 public:
  CancelToken() = default;

  [[nodiscard]] bool Cancelled() const;
  // False for a default token, which nothing can cancel.
  [[nodiscard]] bool CanBeCancelled() const { return state != nullptr; }

 private:
  friend class CancelSource;
  friend class CancelCallback;
  explicit CancelToken(std::shared_ptr<cancel_detail::state> shared) : state(std::move(shared)) {}

  std::shared_ptr<cancel_detail::state> state;
};

// Owns a cancellation. Copies share it.
class CancelSource {
 public:
  CancelSource();

  [[nodiscard]] CancelToken Token() const { return CancelToken(state); }
  [[nodiscard]] bool Cancelled() const;
  // Cancels and runs the registered callbacks, in this thread, before returning. True for the
  // call that cancelled; later calls do nothing and return false.
  bool Cancel();

 private:
  std::shared_ptr<cancel_detail::state> state;
};

// Runs `onCancel` once when the token is cancelled: at once, in this constructor, when it is
// cancelled already; else in the thread that cancels. The destructor unregisters it, and
// waits for a run in progress on another thread to end, so that nothing the callback uses can
// go away under it; the callback must therefore not wait for the thread that destroys it.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> onCancel);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  std::shared_ptr<cancel_detail::state> state;
  std::unique_ptr<cancel_detail::callbackNode> node;
};

// Waits on `condition` until `ready()`, the token's cancellation or `deadline`, whichever
// comes first; returns ready() as it stands then. `lock` holds the mutex that guards what
// ready() reads and that notifiers of `condition` take.
template <class Predicate>
bool WaitUntil(std::unique_lock<std::mutex>& lock, SteadyCondition& condition,
               const CancelToken& token, SteadyCondition::Clock::time_point deadline,
               Predicate ready) {
  if (ready() || token.Cancelled()) {
    return ready();
  }
  // The callback takes the waiter's mutex before it notifies, so the wake-up cannot fall
  // between a check of the token and the wait. It is registered and unregistered with the
  // mutex free: it may run at once, and its unregistering waits for a run in progress.
  std::mutex* mutex = lock.mutex();
  std::optional<CancelCallback> wake;
  lock.unlock();
  wake.emplace(token, [mutex, &condition] {
    std::lock_guard guard(*mutex);
    condition.NotifyAll();
  });
  lock.lock();
  while (!ready() && !token.Cancelled()) {
    if (!condition.WaitUntil(lock, deadline)) {
      break;
    }
  }
  lock.unlock();
  wake.reset();
  lock.lock();
  return ready();
}

// Sleeps for `duration` or until the token is cancelled; false when it was cancelled.
bool SleepFor(const CancelToken& token, std::chrono::nanoseconds duration);

}  // namespace vmcommon
