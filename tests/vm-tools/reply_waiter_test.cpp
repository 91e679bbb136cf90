/*
 * Tests waits for named replies that arrive from elsewhere. expect hands out a slot for a name,
 * notify fills the slot waiting under that name, and WaitFor takes the one reply or gives up. The
 * slot is taken before the reply can come, so an early reply is not lost.
 */
#include "host_link/reply_waiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace vmtools::host_link {
namespace {

using namespace std::chrono_literals;

TEST(ReplyWaiter, ReplyBeforeTheWaitIsKept) {
  replyWaiter waiter;
  auto slot = waiter.expect("vm_metadata");
  waiter.notify("vm_metadata");
  waiter.notify("vm_metadata");  // a second reply is dropped, never blocks
  EXPECT_TRUE(slot->WaitFor(0ms));
  EXPECT_FALSE(slot->WaitFor(20ms));
}

TEST(ReplyWaiter, LateReplyFillsOnlyTheStaleSlot) {
  replyWaiter waiter;
  auto old = waiter.expect("vm_metadata");
  EXPECT_FALSE(old->WaitFor(10ms));
  waiter.notify("vm_metadata");
  auto fresh = waiter.expect("vm_metadata");
  EXPECT_FALSE(fresh->WaitFor(10ms)) << "an old wake-up satisfied a new wait";
  waiter.notify("other");  // nobody waits for it: nothing happens
  EXPECT_FALSE(fresh->WaitFor(10ms));
}

TEST(ReplyWaiter, WakesAWaiterInAnotherThread) {
  replyWaiter waiter;
  auto slot = waiter.expect("vm_initialize");
  std::thread replier([&] {
    std::this_thread::sleep_for(30ms);
    waiter.notify("vm_initialize");
  });
  const auto start = std::chrono::steady_clock::now();
  // The reply comes after about 30ms; a wait that slept out its 10s would break the 5s bound
  // below.
  EXPECT_TRUE(slot->WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  replier.join();
}

}  // namespace
}  // namespace vmtools::host_link
