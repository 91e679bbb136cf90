#pragma once

#include <atomic>

namespace vmmeta::server {

// The connections a server has open, and the most there were at once since memory was last given
// back. When the last of a burst of connections ends, the memory their buffers took goes back to
// the system: the allocator would keep it for the life of an agent that idles in every guest.
// Any thread.
class connectionTally {
 public:
  void Opened();
  void Closed();

 private:
  // Below this many connections at once there is too little freed memory to be worth a trim.
  static constexpr int trimAfter = 64;

  std::atomic<int> open = 0;
  std::atomic<int> busiestSinceTrim = 0;
};

// Counts one connection in a tally for as long as it lives. Declared before everything else the
// connection holds, so that the count drops once all that is freed.
class countedConnection {
 public:
  explicit countedConnection(connectionTally& t) : tally(t) { tally.Opened(); }
  ~countedConnection() { tally.Closed(); }
  countedConnection(const countedConnection&) = delete;
  countedConnection& operator=(const countedConnection&) = delete;

 private:
  connectionTally& tally;
};

}  // namespace vmmeta::server
