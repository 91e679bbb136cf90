#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host_link/channel.h"
#include "host_link/message.h"

namespace testkit {

// A channel that keeps every envelope sent through it. It can answer like a host through
// `onSend`, which runs before Send returns; fail every send like a closed device (`failWith`,
// the error's text); or throw once before anything is kept, as an encoder out of memory would
// (`throwOnce`). Set them before the sends they are for.
class RecordingChannel : public vmtools::host_link::Channel {
 public:
  vmcommon::Result<void> Send(const vmtools::host_link::Envelope& envelope) override {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex);
      if (std::exchange(throwOnce, false)) {
        throw std::runtime_error("out of memory");
      }
      sent.push_back(envelope);
      failure = failWith;
    }
    changed.notify_all();
    if (onSend) {
      onSend(envelope);
    }
    if (failure) {
      return vmcommon::Error(*failure);
    }
    return vmcommon::Ok();
  }

  // The envelopes sent so far, in order.
  std::vector<vmtools::host_link::Envelope> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }

  // Their bytes on the wire.
  std::vector<std::string> Wire() {
    std::vector<std::string> wire;
    for (const vmtools::host_link::Envelope& envelope : Sent()) {
      wire.push_back(vmtools::host_link::EncodeEnvelope(envelope));
    }
    return wire;
  }

  // Waits until at least `count` envelopes were sent; false after `timeout`.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return sent.size() >= count; });
  }

  std::function<void(const vmtools::host_link::Envelope&)> onSend;
  std::optional<std::string> failWith;
  bool throwOnce = false;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<vmtools::host_link::Envelope> sent;  // Guarded by mutex.
};

}  // namespace testkit
