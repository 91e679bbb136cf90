#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vmtools::vm {

// Host messages are dispatched in arrival order, but each is handled in a task of its own, and
// those tasks may reach the state they change in any order. For an action whose message
// replaces a state (the metadata store, the host's clipboard text) the message that arrived
// last must decide it: the dispatcher takes a ticket for each message, and its handler lets the
// message take effect only when no message that arrived later has taken effect already.
class arrivalOrder {
 public:
  // Called as the message is dispatched, in the reader task: tickets grow in arrival order.
  uint64_t Take() { return last.fetch_add(1) + 1; }

  // Whether the message with `ticket` may still take effect; if so it is recorded as the one in
  // effect. The caller holds the lock under which it then changes the state, so that checking
  // and changing are one step.
  bool Admit(uint64_t ticket) {
    if (ticket < admitted) {
      return false;
    }
    admitted = ticket;
    return true;
  }

  // For tests only: as a fresh process. No message may be on its way.
  void Reset() {
    last = 0;
    admitted = 0;
  }

 private:
  std::atomic<uint64_t> last{0};
  uint64_t admitted = 0;  // Guarded by the caller's lock.
};

// Serves messages one at a time in arrival order, for an action whose messages are handled one
// after another and answered in that order (vm_userdata: the host matches reports to its
// messages by their order alone). The dispatcher takes a ticket for each message; its handler
// waits until every message that arrived before it has been served.
class arrivalTurns {
 public:
  // Called as the message is dispatched, in the reader task.
  uint64_t Take() { return last.fetch_add(1) + 1; }

  // Waits, holding no lock of the caller's, until it is `ticket`'s turn.
  void Wait(uint64_t ticket) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return serving >= ticket; });
  }

  // Ends `ticket`'s turn; the next message's handler goes on.
  void Done(uint64_t ticket) {
    {
      std::lock_guard lock(mutex);
      serving = std::max(serving, ticket + 1);
    }
    changed.notify_all();
  }

 private:
  std::atomic<uint64_t> last{0};
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t serving = 1;  // Guarded by mutex.
};

}  // namespace vmtools::vm
