/*
 * Sends the agent's opening messages to the host. In daemon mode it asks for metadata, then sends
 * the OS and tools versions, then vm_userdata; otherwise a single agent_init goes out. The steps
 * run one after another, and one that fails or gets no reply is logged without stopping the next.
 */
#include <cctype>
#include <cstdlib>

#include "common/format.h"
#include "tools.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace vmtools::vm {
namespace {

constexpr int metadataAttempts = 3;

}  // namespace

void Tools::send(const Envelope& envelope) {
  if (auto sent = channel->Send(envelope); !sent) {
    utils::Logf("Failed to send {} message: {}\n", vmcommon::Quote(envelope.Action),
                sent.error().Text());
  }
}

vmcommon::Result<void> Tools::sendAndWait(const Envelope& request, const std::string& action,
                                          std::chrono::nanoseconds timeout) {
  // Registered before the send, so a reply that comes while we still write is kept.
  auto slot = replies.expect(action);
  if (auto sent = channel->Send(request); !sent) {
    return vmcommon::Error::Wrap(
        fmt::format("failed to send {} message: {}", vmcommon::Quote(action), sent.error().Text()),
        sent.error());
  }
  // A timeout and a failed send both come back as errors, so callers handle them alike.
  if (slot->WaitFor(timeout)) {
    return vmcommon::Ok();
  }
  return vmcommon::Error(fmt::format("no {} reply after {}", vmcommon::Quote(action),
                                     vmcommon::FormatDuration(timeout)));
}

void Tools::SendInitMessages() {
  if (utils::IsDaemonMode()) {
    sendDaemonHandshake();
    return;
  }
  send(Envelope{"agent_init", "", std::nullopt});
}

void Tools::sendDaemonHandshake() {
  requestMetadata();
  std::string osVersion;
  if (auto probed = utils::getOSVersion(); probed) {
    osVersion = *probed;
  } else {
    // osVersion stays empty here, which makes expectsInitializeReply return false: vm_initialize
    // still goes out, but nothing waits for its reply.
    utils::Logf("Failed to get OS version: {}\n", probed.error().Text());
  }
  requestInitialize(osVersion);
  send(Envelope{"vm_userdata", "", std::nullopt});
  status.UserdataAnnounced();
}

void Tools::requestMetadata() {
  const Envelope request{"vm_metadata", "", std::nullopt};
  // A failed send uses up an attempt just as a timeout does. There is no pause between attempts,
  // so three unanswered ones block for about three times metadataReplyTimeout.
  for (int attempt = 1; attempt <= metadataAttempts; ++attempt) {
    auto replied = sendAndWait(request, "vm_metadata", config.metadataReplyTimeout);
    status.MetadataAttempt(attempt, metadataAttempts, replied.has_value());
    if (replied) {
      return;
    }
    utils::Logf("{} (attempt {} of {})\n", replied.error().Text(), attempt, metadataAttempts);
  }
}

// Whether the daemon waits for the host's vm_initialize: on macOS 13 and later, and when the
// version cannot be read; not on 12 and earlier, nor when the probe failed.
bool expectsInitializeReply(const std::string& osVersion) {
  if (osVersion.empty()) {
    return false;
  }
  size_t i = 0;
  // The cast matters: isspace and isdigit are undefined for negative char values other than EOF.
  while (i < osVersion.size() && std::isspace(static_cast<unsigned char>(osVersion[i])) != 0) {
    ++i;
  }
  bool negative = false;
  if (i < osVersion.size() && (osVersion[i] == '+' || osVersion[i] == '-')) {
    negative = osVersion[i] == '-';
    ++i;
  }
  if (i >= osVersion.size() || std::isdigit(static_cast<unsigned char>(osVersion[i])) == 0) {
    return true;
  }
  // Only the leading digits count: "13.4" stops at the dot with 13 and gives true, "12.7" gives 12
  // and false.
  long long major = 0;
  for (; i < osVersion.size() && std::isdigit(static_cast<unsigned char>(osVersion[i])) != 0; ++i) {
    // Growth stops once major has seven digits, so a long run of digits cannot overflow it, and
    // the comparison with 13 comes out the same.
    if (major < 1'000'000) {
      major = major * 10 + (osVersion[i] - '0');
    }
  }
  return (negative ? -major : major) >= 13;
}

void Tools::requestInitialize(const std::string& osVersion) {
  const Envelope request{
      "vm_initialize", "",
      std::map<std::string, std::string>{{"vm_os_version", osVersion}, {"tools_version", version}}};
  status.InitializeRequested(osVersion, expectsInitializeReply(osVersion));
  if (!expectsInitializeReply(osVersion)) {
    send(request);
    return;
  }
  auto replied = sendAndWait(request, "vm_initialize", config.initializeReplyTimeout);
  status.InitializeReplied(replied.has_value());
  if (!replied) {
    utils::Log(replied.error().Text());
  }
}

}  // namespace vmtools::vm
