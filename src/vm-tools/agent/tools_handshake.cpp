#include <cctype>
#include <cstdlib>

#include "agent/tools.h"
#include "common/format.h"
#include "host_link/actions.h"
#include "utils/log.h"
#include "utils/os_version.h"
#include "utils/settings.h"

namespace vmtools::agent {
namespace {

using host_link::Action;

constexpr int metadataAttempts = 3;

}  // namespace

void Tools::SendInitMessages() {
  if (utils::IsDaemonMode()) {
    sendDaemonHandshake();
    return;
  }
  sender.send(host_link::EnvelopeFor(Action::AgentInit));
}

void Tools::sendDaemonHandshake() {
  requestMetadata();
  std::string osVersion;
  if (auto probed = utils::getOSVersion(); probed) {
    osVersion = *probed;
  } else {
    utils::Logf("Failed to get OS version: {}\n", probed.error().Text());
  }
  requestInitialize(osVersion);
  sender.send(host_link::EnvelopeFor(Action::Userdata));
  linkStatus.Announced();
  userdataRuns.HostAsked();
}

void Tools::requestMetadata() {
  const host_link::Envelope request = host_link::EnvelopeFor(Action::Metadata);
  const std::string reply(host_link::ActionName(Action::Metadata));
  for (int attempt = 1; attempt <= metadataAttempts; ++attempt) {
    auto replied = sender.sendAndWait(request, reply, config.metadataReplyTimeout);
    linkStatus.MetadataAttempt(attempt, metadataAttempts, replied.has_value());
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
  long long major = 0;
  for (; i < osVersion.size() && std::isdigit(static_cast<unsigned char>(osVersion[i])) != 0; ++i) {
    if (major < 1'000'000) {
      major = major * 10 + (osVersion[i] - '0');
    }
  }
  return (negative ? -major : major) >= 13;
}

void Tools::requestInitialize(const std::string& osVersion) {
  const host_link::Envelope request = host_link::EnvelopeFor(
      Action::Initialize, "",
      std::map<std::string, std::string>{{"vm_os_version", osVersion}, {"tools_version", version}});
  linkStatus.InitializeRequested(osVersion, expectsInitializeReply(osVersion));
  if (!expectsInitializeReply(osVersion)) {
    sender.send(request);
    return;
  }
  auto replied = sender.sendAndWait(request, std::string(host_link::ActionName(Action::Initialize)),
                                    config.initializeReplyTimeout);
  linkStatus.InitializeReplied(replied.has_value());
  if (!replied) {
    utils::Log(replied.error().Text());
  }
}

}  // namespace vmtools::agent
