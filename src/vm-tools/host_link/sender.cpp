/*
 * Sends envelopes to the host and, where the caller asks for it, keeps those that find the line
 * down. Kept envelopes wait in `kept` until sendKept sends them from the front; sendAndWait does
 * not use that queue and ties its request to a reply slot instead. keptMutex guards `kept` and
 * `flushing`, and is released during channel->Send, so others can queue envelopes meanwhile.
 */
#include "host_link/sender.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/format.h"
#include "utils/log.h"

// Messages to the host: fire-and-forget, and requests that wait for their reply.
namespace vmtools::host_link {

void hostSender::logFailure(const Envelope& envelope, const vmcommon::Error& error) const {
  utils::Logf("Failed to send {} message: {}\n", vmcommon::Quote(envelope.Action), error.Text());
}

void hostSender::send(const Envelope& envelope, WhileLineDown whileDown) {
  if (whileDown != WhileLineDown::Fail) {
    std::lock_guard lock(keptMutex);
    // A new envelope lines up behind the older ones instead of overtaking them. `flushing` covers
    // the moment when the last one has left `kept` but is still being sent.
    if (!kept.empty() || flushing) {
      keep(envelope, whileDown);
      return;
    }
  }
  auto sent = channel->Send(envelope);
  if (sent) {
    return;
  }
  if (whileDown != WhileLineDown::Fail && sent.error().Is(ErrHostLineDown)) {
    std::lock_guard lock(keptMutex);
    keep(envelope, whileDown);
    return;
  }
  logFailure(envelope, sent.error());
}

// The caller holds keptMutex. A KeepNewest envelope replaces the kept one of its action and goes
// to the back of the queue. Only KeepAll envelopes count towards KeepLimit; when it is reached,
// the oldest of them makes room.
void hostSender::keep(const Envelope& envelope, WhileLineDown kind) {
  if (kind == WhileLineDown::KeepNewest) {
    std::erase_if(kept, [&](const keptEnvelope& k) {
      return k.Kind == WhileLineDown::KeepNewest && k.Value.Action == envelope.Action;
    });
  } else if (std::count_if(kept.begin(), kept.end(), [](const keptEnvelope& k) {
               return k.Kind == WhileLineDown::KeepAll;
             }) >= static_cast<std::ptrdiff_t>(KeepLimit)) {
    const auto oldest = std::find_if(kept.begin(), kept.end(), [](const keptEnvelope& k) {
      return k.Kind == WhileLineDown::KeepAll;
    });
    utils::Logf("Dropped a kept {} message: more than {} wait for the host line\n",
                vmcommon::Quote(oldest->Value.Action), KeepLimit);
    kept.erase(oldest);
  }
  kept.push_back({envelope, kind});
  utils::Logf("Keeping {} message until the host line is back\n", vmcommon::Quote(envelope.Action));
}

void hostSender::sendKept() {
  {
    std::lock_guard lock(keptMutex);
    // One thread drains the queue at a time, which keeps the order.
    if (flushing || kept.empty()) {
      return;
    }
    flushing = true;
  }
  for (;;) {
    keptEnvelope next;
    {
      std::lock_guard lock(keptMutex);
      if (kept.empty()) {
        // Cleared under the same lock as the empty check, so no envelope can be queued in between
        // and left behind.
        flushing = false;
        return;
      }
      next = std::move(kept.front());
      kept.pop_front();
    }
    auto sent = channel->Send(next.Value);
    if (sent) {
      continue;
    }
    if (sent.error().Is(ErrHostLineDown)) {
      // Down again: first in line at the next return. A newer text of the same action may have
      // been kept meanwhile, which replaces this one.
      std::lock_guard lock(keptMutex);
      const bool replaced =
          next.Kind == WhileLineDown::KeepNewest &&
          std::any_of(kept.begin(), kept.end(), [&](const keptEnvelope& k) {
            return k.Kind == WhileLineDown::KeepNewest && k.Value.Action == next.Value.Action;
          });
      if (!replaced) {
        kept.push_front(std::move(next));
      }
      flushing = false;
      return;
    }
    // Any other failure drops this envelope, and the loop goes on with the next.
    logFailure(next.Value, sent.error());
  }
}

vmcommon::Result<void> hostSender::sendAndWait(const Envelope& request, const std::string& action,
                                               std::chrono::nanoseconds timeout,
                                               const vmcommon::CancelToken& stop) {
  // Registered before the send, so a reply that comes while we still write is kept.
  auto slot = replies.expect(action);
  if (auto sent = channel->Send(request); !sent) {
    return vmcommon::Error::Wrap(
        fmt::format("failed to send {} message: {}", vmcommon::Quote(action), sent.error().Text()),
        sent.error());
  }
  if (slot->WaitFor(timeout, stop)) {
    return vmcommon::Ok();
  }
  return vmcommon::Error(fmt::format("no {} reply after {}", vmcommon::Quote(action),
                                     vmcommon::FormatDuration(timeout)));
}

}  // namespace vmtools::host_link
