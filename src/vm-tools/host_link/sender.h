#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "host_link/channel.h"
#include "host_link/message.h"
#include "host_link/reply_waiter.h"

namespace vmtools::host_link {

// What a send does with its envelope when the line to the host is down (a recovering line's
// ErrHostLineDown; a line that does not recover never says so).
enum class WhileLineDown : uint8_t {
  Fail,        // the failure is logged, as any other
  KeepAll,     // kept with every other such envelope, in order, until KeepLimit
  KeepNewest,  // kept in place of any kept envelope of the same action
};

// The two ways of sending to the host: fire-and-log, and send-then-wait for the next inbound
// message of the same action. Owns the channel and the registry of pending replies; every
// subsystem that talks to the host is handed this object. It also keeps the envelopes that must
// outlive a down line until the owner of the line says that the host has been greeted again
// (sendKept).
class hostSender {
 public:
  // At most this many KeepAll envelopes are kept; beyond it the oldest is dropped, and logged.
  static constexpr size_t KeepLimit = 64;

  explicit hostSender(std::shared_ptr<Channel> line) : channel(std::move(line)) {}

  // Sends `envelope`; a failure is logged, not returned. While envelopes are kept, a keepable
  // one joins them rather than overtaking them.
  void send(const Envelope& envelope, WhileLineDown whileDown = WhileLineDown::Fail);

  // Sends `request` and waits up to `timeout` for the next message of `action`; the wait ends
  // early, as a time-out, when `stop` is cancelled.
  vmcommon::Result<void> sendAndWait(const Envelope& request, const std::string& action,
                                     std::chrono::nanoseconds timeout,
                                     const vmcommon::CancelToken& stop = {});

  // Wakes a request waiting for `action`. Called by the dispatcher; never blocks.
  void notify(const std::string& action) { replies.notify(action); }

  // Sends the kept envelopes in order; stops, keeping the rest, when the line goes down again.
  void sendKept();

 private:
  struct keptEnvelope {
    Envelope Value;
    WhileLineDown Kind = WhileLineDown::KeepAll;
  };
  // Adds `envelope` to the kept ones. Called with keptMutex held.
  void keep(const Envelope& envelope, WhileLineDown kind);
  void logFailure(const Envelope& envelope, const vmcommon::Error& error) const;

  const std::shared_ptr<Channel> channel;
  replyWaiter replies;
  // Taken alone, never while sending.
  std::mutex keptMutex;
  // Guarded by keptMutex.
  std::deque<keptEnvelope> kept;
  bool flushing = false;
};

}  // namespace vmtools::host_link
