#include "throttle.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vmtools::status {

struct writeThrottle::shared {
  shared(std::chrono::nanoseconds writeGap, std::function<void()> writeFunction)
      : gap(writeGap), write(std::move(writeFunction)) {}

  const std::chrono::nanoseconds gap;
  const std::function<void()> write;
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by mutex.
  bool pending = false;                                            // a change not written yet
  bool running = false;                                            // the write task exists
  std::optional<std::chrono::steady_clock::time_point> lastWrite;  // when the last write ended
};

writeThrottle::writeThrottle(std::chrono::nanoseconds gap, std::function<void()> write)
    : state(std::make_shared<shared>(gap, std::move(write))) {}

writeThrottle::~writeThrottle() { Flush(); }

void writeThrottle::Poke() {
  std::unique_lock lock(state->mutex);
  state->pending = true;
  if (state->running) {
    return;
  }
  state->running = true;
  lock.unlock();
  try {
    std::thread([s = state] { run(s); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the change stays pending, and the next poke tries again.
    lock.lock();
    state->running = false;
    state->idle.notify_all();
  }
}

void writeThrottle::Flush() {
  std::unique_lock lock(state->mutex);
  state->idle.wait(lock, [this] { return !state->running; });
}

void writeThrottle::run(const std::shared_ptr<shared>& s) {
  std::unique_lock lock(s->mutex);
  while (s->pending) {
    if (s->lastWrite) {
      const auto now = std::chrono::steady_clock::now();
      if (const auto due = *s->lastWrite + s->gap; now < due) {
        // Changes that come meanwhile only set pending again: one write takes them all.
        lock.unlock();
        std::this_thread::sleep_for(due - now);
        lock.lock();
        continue;
      }
    }
    s->pending = false;
    lock.unlock();
    try {
      s->write();
    } catch (...) {
      // A write that failed is the writer's to report; the next change writes again.
    }
    lock.lock();
    s->lastWrite = std::chrono::steady_clock::now();
  }
  s->running = false;
  s->idle.notify_all();
}

}  // namespace vmtools::status
