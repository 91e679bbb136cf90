// The spacing of the status record's writes: the first change writes at once, a storm of changes
// costs a few writes a second, the last change is always written, and a quiet throttle keeps no
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "status/throttle.h"
#include "support/eventually.h"
#include "support/process.h"

namespace vmtools::status {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::Eventually;
using testkit::ThreadCount;

// What the write function saw at each call.
struct writes {
  std::mutex mutex;
  std::vector<Clock::time_point> starts;  // Guarded by mutex.
  std::vector<Clock::time_point> ends;    // Guarded by mutex.
  std::vector<int> seen;                  // Guarded by mutex: the version written.
  std::atomic<int> version{0};

  std::function<void()> writer(std::chrono::nanoseconds takes = {}) {
    return [this, takes] {
      const auto start = Clock::now();
      const int v = version.load();
      std::this_thread::sleep_for(takes);
      std::lock_guard lock(mutex);
      starts.push_back(start);
      seen.push_back(v);
      ends.push_back(Clock::now());
    };
  }
};

TEST(StatusThrottle, FirstChangeIsWrittenAtOnce) {
  writes w;
  writeThrottle throttle(1s, w.writer());
  const auto poked = Clock::now();
  throttle.Poke();
  throttle.Flush();
  std::lock_guard lock(w.mutex);
  ASSERT_EQ(w.starts.size(), 1u);
  EXPECT_LT(w.starts[0] - poked, 500ms) << "not held back by the 1 s gap";
}

// Changes as fast as they come for a second: writes at least a gap apart, few of them, and the
// last one sees the last change.
TEST(StatusThrottle, StormOfChangesIsFoldedAndTheLastIsWritten) {
  constexpr auto gap = 100ms;
  writes w;
  writeThrottle throttle(gap, w.writer(5ms));
  const auto start = Clock::now();
  int pokes = 0;
  while (Clock::now() - start < 1s) {
    w.version.fetch_add(1);
    throttle.Poke();
    ++pokes;
    std::this_thread::sleep_for(100us);
  }
  const auto end = Clock::now();
  throttle.Flush();
  std::lock_guard lock(w.mutex);
  ASSERT_GE(w.starts.size(), 2u);
  for (size_t i = 1; i < w.starts.size(); ++i) {
    EXPECT_GE(w.starts[i] - w.ends[i - 1], gap) << "write " << i;
  }
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  EXPECT_LE(static_cast<long>(w.starts.size()), longest / gap + 2) << pokes << " pokes";
  EXPECT_EQ(w.seen.back(), w.version.load()) << "the last change is written";
}

// A change that comes within the gap is written when the gap has passed, without another poke.
TEST(StatusThrottle, ChangeWithinTheGapIsWrittenWhenItHasPassed) {
  constexpr auto gap = 300ms;
  writes w;
  writeThrottle throttle(gap, w.writer());
  throttle.Poke();
  std::this_thread::sleep_for(50ms);
  w.version.store(1);
  throttle.Poke();
  throttle.Flush();
  std::lock_guard lock(w.mutex);
  ASSERT_EQ(w.starts.size(), 2u);
  EXPECT_GE(w.starts[1] - w.ends[0], gap);
  EXPECT_LT(w.starts[1] - w.ends[0], gap + 2s);
  EXPECT_EQ(w.seen[1], 1);
}

TEST(StatusThrottle, DestructionWaitsForThePendingWrite) {
  writes w;
  {
    writeThrottle throttle(200ms, w.writer(50ms));
    throttle.Poke();
    // The first write is under way, and has read its version: this change needs another.
    std::this_thread::sleep_for(20ms);
    w.version.store(7);
    throttle.Poke();
  }
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.seen, (std::vector<int>{0, 7}));
}

TEST(StatusThrottle, QuietThrottleKeepsNoThread) {
  if (ThreadCount() < 0) {
    GTEST_SKIP() << "no /proc/self/task here";
  }
  writes w;
  writeThrottle throttle(50ms, w.writer());
  const int before = ThreadCount();
  throttle.Poke();
  throttle.Poke();
  throttle.Flush();
  // The task has said it is done; give it the moment it takes to return.
  Eventually([&] { return ThreadCount() == before; }, 1s, 10ms);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace vmtools::status
