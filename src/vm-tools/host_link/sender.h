#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "host_link/channel.h"
#include "host_link/message.h"
#include "host_link/reply_waiter.h"

namespace vmtools::host_link {

// The two ways of sending to the host: fire-and-log, and send-then-wait for the next inbound
// message of the same action. Owns the channel and the registry of pending replies; every
// subsystem that talks to the host is handed this object.
class hostSender {
 public:
  explicit hostSender(std::shared_ptr<Channel> line) : channel(std::move(line)) {}

  // Sends `envelope`; a failure is logged, not returned.
  void send(const Envelope& envelope) const;

  // Sends `request` and waits up to `timeout` for the next message of `action`.
  vmcommon::Result<void> sendAndWait(const Envelope& request, const std::string& action,
                                     std::chrono::nanoseconds timeout);

  // Wakes a request waiting for `action`. Called by the dispatcher; never blocks.
  void notify(const std::string& action) { replies.notify(action); }

 private:
  const std::shared_ptr<Channel> channel;
  replyWaiter replies;
};

}  // namespace vmtools::host_link
