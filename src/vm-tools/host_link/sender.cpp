#include "host_link/sender.h"

#include <fmt/format.h>

#include "common/format.h"
#include "utils/log.h"

// Messages to the host: fire-and-forget, and requests that wait for their reply.
namespace vmtools::host_link {

void hostSender::send(const Envelope& envelope) const {
  if (auto sent = channel->Send(envelope); !sent) {
    utils::Logf("Failed to send {} message: {}\n", vmcommon::Quote(envelope.Action),
                sent.error().Text());
  }
}

vmcommon::Result<void> hostSender::sendAndWait(const Envelope& request, const std::string& action,
                                               std::chrono::nanoseconds timeout) {
  // Registered before the send, so a reply that comes while we still write is kept.
  auto slot = replies.expect(action);
  if (auto sent = channel->Send(request); !sent) {
    return vmcommon::Error::Wrap(
        fmt::format("failed to send {} message: {}", vmcommon::Quote(action), sent.error().Text()),
        sent.error());
  }
  if (slot->WaitFor(timeout)) {
    return vmcommon::Ok();
  }
  return vmcommon::Error(fmt::format("no {} reply after {}", vmcommon::Quote(action),
                                     vmcommon::FormatDuration(timeout)));
}

}  // namespace vmtools::host_link
