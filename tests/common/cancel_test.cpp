/*
 * Exercises cancellation from both sides: callbacks registered on a source's token, and waits that
 * such a token can cut short. The callback tests count runs and note the thread, since a callback
 * may run inside Cancel() or inside its own registration. The wait tests combine a mutex, a
 * SteadyCondition and a token, and check elapsed time between a firm lower bound and a loose upper
 * one, so that a slow machine does not fail them. The remaining tests check the condition's timed
 * wait and its deadline arithmetic without a token.
 */
#include "common/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vmcommon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Cancel, CallbacksRunOnceWhereverTheyAreRegistered) {
  struct Case {
    std::string_view name;
    bool registerBefore;  // registered before the cancellation, or after it
    bool destroyBefore;   // unregistered before the cancellation
    int wantRuns;
  };
  const Case cases[] = {
      {"registered, then cancelled", true, false, 1},
      {"cancelled, then registered: runs at once", false, false, 1},
      {"unregistered before the cancellation", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource source;
    int runs = 0;
    // Stays the id of no thread until the callback runs.
    std::thread::id ranOn;
    auto callback = [&] {
      ++runs;
      ranOn = std::this_thread::get_id();
    };
    std::optional<CancelCallback> registration;
    if (c.registerBefore) {
      registration.emplace(source.Token(), callback);
    }
    if (c.destroyBefore) {
      registration.reset();
    }
    // Cancelling on a thread of its own lets ranOn tell Cancel() from the registering thread. The
    // join makes the writes to runs and ranOn visible here. Only the first Cancel() returns true;
    // the repeat below must return false and run nothing again.
    std::thread([&] { EXPECT_TRUE(source.Cancel()); }).join();
    EXPECT_FALSE(source.Cancel());
    if (!c.registerBefore) {
      // The source is cancelled by now, so the callback must have run on this thread before
      // emplace returns.
      registration.emplace(source.Token(), callback);
      EXPECT_EQ(ranOn, std::this_thread::get_id());
    } else if (c.wantRuns == 1) {
      EXPECT_NE(ranOn, std::this_thread::get_id());
    }
    // Unregistered before the count is read, so that a run caused by the destructor would show up
    // as well.
    registration.reset();
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_TRUE(source.Token().Cancelled());
  }
}

TEST(Cancel, DefaultTokenIsNeverCancelled) {
  // A token made without a source: registering on it must be harmless, and the callback must run
  // neither at registration nor when the scope ends.
  const CancelToken token;
  bool ran = false;
  {
    CancelCallback callback(token, [&] { ran = true; });
  }
  EXPECT_FALSE(token.Cancelled());
  EXPECT_FALSE(token.CanBeCancelled());
  EXPECT_FALSE(ran);
}

TEST(Cancel, CallbackMayUnregisterItselfWhileItRuns) {
  CancelSource source;
  std::optional<CancelCallback> self;
  int runs = 0;
  // The destructor runs inside the callback, on the cancelling thread. If it waited here for the
  // run in progress, as it does for one on another thread, it would wait for itself and the test
  // would hang.
  self.emplace(source.Token(), [&] {
    ++runs;
    self.reset();
  });
  source.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Cancel, UnregisteringWaitsForARunInProgressOnAnotherThread) {
  CancelSource source;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto registration = std::make_unique<CancelCallback>(source.Token(), [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  // Holds back the reset until the callback is inside its 100 ms sleep; an earlier reset could
  // unregister it before it ran at all.
  while (!started) {
    std::this_thread::yield();
  }
  registration.reset();
  // Checked before the join, because the join waits for Cancel() and its callback too and would
  // hide a reset that returned early.
  EXPECT_TRUE(finished);
  canceller.join();
}

// Registrations, unregistrations and the cancellation race: every callback still registered at
// the cancellation, or registered after it, runs exactly once (TSan checks the rest).
TEST(Cancel, RacingRegistrationsEachRunOnce) {
  for (int round = 0; round < 20; ++round) {
    CancelSource source;
    constexpr int threads = 4;
    std::vector<std::atomic<int>> runs(threads);
    std::atomic<bool> cancelReturned{false};
    std::vector<std::thread> registrars;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value: the loop changes it while the threads already run.
      registrars.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Registers and unregisters at once, 50 times a thread, so that the cancellation has a
          // good chance of falling in the middle of either.
          CancelCallback temporary(source.Token(), [] {});
        }
        CancelCallback kept(source.Token(), [&runs, t] { ++runs[t]; });
        // Cancel() has run every registered callback when it returns. Leaving as soon as the
        // source reads cancelled would unregister `kept` before its turn, and then, rightly,
        // it never runs.
        while (!cancelReturned) {
          std::this_thread::yield();
        }
      });
    }
    source.Cancel();
    cancelReturned = true;
    for (auto& r : registrars) {
      r.join();
    }
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(runs[t].load(), 1) << "thread " << t;
    }
  }
}

TEST(Cancel, WaitEndsAtTheFirstOfReadyCancellationAndDeadline) {
  struct Case {
    std::string_view name;
    bool cancel;
    bool makeReady;
    // The 10 s deadlines lie beyond the 5 s bound checked below, so a wait that misses its wake-up
    // and runs to the deadline fails the test.
    std::chrono::milliseconds deadline;
    bool want;
  };
  const Case cases[] = {
      {"made ready", false, true, 10000ms, true},
      {"cancelled", true, false, 10000ms, false},
      {"deadline", false, false, 100ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource source;
    std::mutex mutex;
    SteadyCondition condition;
    bool ready = false;
    // Taken before the other thread starts its 50 ms, so that those lie wholly within the wait.
    const auto start = Clock::now();
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      if (c.cancel) {
        // Neither takes the mutex nor notifies the condition here: the wait has to learn of the
        // cancellation through its token.
        source.Cancel();
      }
      if (c.makeReady) {
        // ready changes under the waiter's mutex, so the change cannot slip in between the
        // waiter's check and its sleep and lose the notification.
        std::lock_guard lock(mutex);
        ready = true;
        condition.NotifyAll();
      }
    });
    std::unique_lock lock(mutex);
    const bool got =
        WaitUntil(lock, condition, source.Token(), start + c.deadline, [&] { return ready; });
    const auto waited = Clock::now() - start;
    // Released before the join: the other thread may still need the mutex, and joining it with the
    // lock held could hang.
    lock.unlock();
    other.join();
    EXPECT_EQ(got, c.want);
    EXPECT_GE(waited, c.cancel || c.makeReady ? 50ms : c.deadline);
    EXPECT_LT(waited, 5s);
  }
}

TEST(Cancel, WaitOnATokenCancelledAlreadyReturnsAtOnce) {
  CancelSource source;
  source.Cancel();
  std::mutex mutex;
  SteadyCondition condition;
  std::unique_lock lock(mutex);
  const auto start = Clock::now();
  // With a predicate that stays false and the latest possible deadline, only the token can end
  // this wait. false means that the predicate did not hold at the end.
  EXPECT_FALSE(
      WaitUntil(lock, condition, source.Token(), Clock::time_point::max(), [] { return false; }));
  EXPECT_FALSE(SleepFor(source.Token(), 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  // The wait hands the lock back held, even when it ends early.
  EXPECT_TRUE(lock.owns_lock());
}

TEST(SteadyCondition, TimedWaitsFollowTheSteadyClock) {
  std::mutex mutex;
  SteadyCondition condition;
  std::unique_lock lock(mutex);
  const auto start = Clock::now();
  EXPECT_FALSE(condition.WaitFor(lock, 80ms, [] { return false; }));
  EXPECT_GE(Clock::now() - start, 80ms);
  // A deadline beyond what the clock can tell is a wait without end, not an overflow.
  EXPECT_EQ(SteadyCondition::DeadlineAfter(std::chrono::nanoseconds::max()),
            Clock::time_point::max());
}

TEST(SteadyCondition, TimeLeftIsMeasuredFromTheSteadyNow) {
  const Clock::time_point now{std::chrono::seconds(1000)};
  struct Case {
    Clock::time_point deadline;
    time_t seconds;
    long nanoseconds;
  };
  // A deadline that has passed gives zero, not a negative time. 1500 ms splits into 1 s and
  // 500000000 ns, since tv_nsec has to stay below one thousand million.
  const Case cases[] = {
      {now - 1s, 0, 0},
      {now, 0, 0},
      {now + 1500ms, 1, 500000000},
      {now + 3ns, 0, 3},
  };
  for (const Case& c : cases) {
    const timespec left = TimeLeft(now, c.deadline);
    EXPECT_EQ(left.tv_sec, c.seconds);
    EXPECT_EQ(left.tv_nsec, c.nanoseconds);
  }
}

}  // namespace
}  // namespace vmcommon
