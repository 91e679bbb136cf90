#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Kept to this module: how the record's writes are spaced.
namespace vmtools::status {

// Runs `write` after every change that Poke announces, but never two writes within `gap`: a
// poke after a quiet spell writes at once, and the pokes that come within the gap are folded
// into one write as soon as it has passed, so the last state is always written, soon. The
// writes run in a task started when there is something to write, which ends once nothing is
// pending: an idle daemon has no thread for them. Poke and Flush may be called from any thread.
class writeThrottle {
 public:
  writeThrottle(std::chrono::nanoseconds gap, std::function<void()> write);
  // Waits for the pending write, as Flush does.
  ~writeThrottle();
  writeThrottle(const writeThrottle&) = delete;
  writeThrottle& operator=(const writeThrottle&) = delete;

  // Something changed: a write is due.
  void Poke();
  // Waits until every poke so far has been followed by a write that has ended.
  void Flush();

 private:
  struct shared;
  static void run(const std::shared_ptr<shared>& state);

  std::shared_ptr<shared> state;
};

}  // namespace vmtools::status
