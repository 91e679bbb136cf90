/*
 * Implements cancellation on one state shared by sources, tokens and registrations. Cancel sets
 * the flag, then takes callbacks off the list and runs them one by one with the mutex free. Flag
 * and list change under the same mutex, so a callback is either listed in time for Cancel to run
 * it or run by its own constructor.
 */
#include "cancel.h"

#include <atomic>
#include <list>
#include <thread>

namespace vmcommon {
namespace cancel_detail {

struct callbackNode {
  std::function<void()> onCancel;
  bool done = false;  // Guarded by state::mutex.
};

struct state {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // Guarded by mutex.
  std::list<callbackNode*> callbacks;
  // The node whose callback Cancel is running; it has already left the list.
  callbackNode* running = nullptr;
  std::thread::id cancellingThread;
  SteadyCondition callbackDone;
};

}  // namespace cancel_detail

using cancel_detail::callbackNode;

bool CancelToken::Cancelled() const {
  return state != nullptr && state->cancelled.load(std::memory_order_acquire);
}

CancelSource::CancelSource() : state(std::make_shared<cancel_detail::state>()) {}

bool CancelSource::Cancelled() const { return state->cancelled.load(std::memory_order_acquire); }

bool CancelSource::Cancel() {
  std::unique_lock lock(state->mutex);
  if (state->cancelled.load(std::memory_order_relaxed)) {
    return false;
  }
  // Pairs with the acquire loads in Cancelled(), which do not take the mutex.
  state->cancelled.store(true, std::memory_order_release);
  state->cancellingThread = std::this_thread::get_id();
  while (!state->callbacks.empty()) {
    callbackNode* node = state->callbacks.front();
    state->callbacks.pop_front();
    state->running = node;
    // Callbacks may register or destroy other callbacks, which needs this mutex. The list can
    // change meanwhile, so each round starts again from its front.
    lock.unlock();
    // A callback that destroys its own registration, here in this thread, frees the node:
    // it is not touched after the call but through `running`, which the destructor clears.
    node->onCancel();
    lock.lock();
    if (state->running == node) {
      node->done = true;
      state->running = nullptr;
    }
    state->callbackDone.NotifyAll();
  }
  return true;
}

CancelCallback::CancelCallback(const CancelToken& token, std::function<void()> onCancel)
    : state(token.state) {
  if (state == nullptr) {
    return;
  }
  node = std::make_unique<callbackNode>();
  node->onCancel = std::move(onCancel);
  {
    std::lock_guard lock(state->mutex);
    if (!state->cancelled.load(std::memory_order_relaxed)) {
      state->callbacks.push_back(node.get());
      return;
    }
  }
  node->onCancel();
  node->done = true;
}

CancelCallback::~CancelCallback() {
  if (node == nullptr) {
    return;
  }
  std::unique_lock lock(state->mutex);
  if (node->done) {
    return;
  }
  if (state->running == node.get()) {
    if (state->cancellingThread == std::this_thread::get_id()) {
      // Tells Cancel, which compares `running` after the call, to leave the node alone, as it is
      // about to be freed.
      state->running = nullptr;  // destroyed from inside its own callback
      return;
    }
    state->callbackDone.Wait(lock, [&] { return node->done; });
    return;
  }
  // Not yet started, so once off the list it never runs.
  state->callbacks.remove(node.get());
}

bool SleepFor(const CancelToken& token, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  SteadyCondition wake;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only the deadline or a cancellation ends the wait.
  WaitUntil(lock, wake, token, SteadyCondition::DeadlineAfter(duration), [] { return false; });
  return !token.Cancelled();
}

}  // namespace vmcommon
