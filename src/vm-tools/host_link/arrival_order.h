#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vmtools::host_link {

// Host messages are dispatched in arrival order, but each is handled in a task of its own, and
// those tasks may reach the state they change in any order. The dispatcher takes a ticket for
// each message of an action whose order matters; its handler then uses the ticket one of two
// ways:
// - Admit, for an action whose message replaces a state (the metadata store, the host's
//   clipboard text): the message that arrived last decides it, so a message takes effect only
//   when no message that arrived later has taken effect already.
// - WaitTurn and EndTurn, for an action whose messages are handled one after another and
//   answered in that order (vm_userdata: the host matches reports to its messages by their order
//   alone): a handler waits until every message that arrived before it has been served.
// One object per action; an action uses one of the two ways only.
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

  // Waits, holding no lock of the caller's, until it is `ticket`'s turn.
  void WaitTurn(uint64_t ticket) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return serving >= ticket; });
  }

  // Ends `ticket`'s turn; the next message's handler goes on.
  void EndTurn(uint64_t ticket) {
    {
      std::lock_guard lock(mutex);
      serving = std::max(serving, ticket + 1);
    }
    changed.notify_all();
  }

 private:
  std::atomic<uint64_t> last{0};
  uint64_t admitted = 0;  // Guarded by the caller's lock.
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t serving = 1;  // Guarded by mutex.
};

}  // namespace vmtools::host_link
