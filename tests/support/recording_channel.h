#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vm/channel.h"

namespace vmtools::testing {

// A channel that records the wire bytes of every envelope sent through it, and can answer
// like a host through `onSend`, which runs before Send returns.
class RecordingChannel : public vm::Channel {
 public:
  vmcommon::Result<void> Send(const vm::Envelope& envelope) override {
    {
      std::lock_guard lock(mutex);
      sent.push_back(vm::EncodeEnvelope(envelope));
    }
    changed.notify_all();
    if (onSend) {
      onSend(envelope);
    }
    if (failSends) {
      return vmcommon::Error("write /dev/test: broken pipe");
    }
    return vmcommon::Ok();
  }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }

  // Waits until at least `count` envelopes were sent; false after `timeout`.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return sent.size() >= count; });
  }

  std::function<void(const vm::Envelope&)> onSend;
  bool failSends = false;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;
};

}  // namespace vmtools::testing
