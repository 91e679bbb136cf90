/*
 * Greets the host when the agent starts and, with HostReconnect, each time the line comes back.
 * The daemon asks for metadata, then initialization, then userdata, while a desktop agent sends a
 * single announcement. Each spell of the line has its own cancel token from greetingStop:
 * onLineDown cancels it, which ends the greeting in progress, and onLineBack makes a new one and
 * starts the next greeting.
 */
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
  if (envData.HostReconnect) {
    vmcommon::CancelToken stop;
    {
      // The lock covers only the copying of the token, as the reader task may replace greetingStop
      // meanwhile; greet then runs without it, so onLineDown can still get in to cancel.
      std::lock_guard lock(lineMutex);
      stop = greetingStop.Token();
    }
    greet(stop);
    return;
  }
  if (utils::IsDaemonMode()) {
    sendDaemonHandshake({});
    return;
  }
  sender.send(host_link::EnvelopeFor(Action::AgentInit));
}

void Tools::onLineDown() {
  linkStatus.LineDown();
  std::lock_guard lock(lineMutex);
  greetingStop.Cancel();
}

void Tools::onLineBack() {
  linkStatus.LineBack();
  vmcommon::CancelToken stop;
  {
    std::lock_guard lock(lineMutex);
    // A new source is needed because the old one stays cancelled, and a greeting still holding its
    // token must keep seeing that.
    greetingStop = vmcommon::CancelSource();
    stop = greetingStop.Token();
  }
  // The greeting waits for replies that the reader task delivers, so running it here, in that
  // task, would block them.
  startTask([this, stop] { greet(stop); });
}

void Tools::greet(const vmcommon::CancelToken& stop) {
  std::lock_guard running(greetingMutex);
  // Checked after the wait for greetingMutex: if the line went down again meanwhile, this greeting
  // is out of date and the next onLineBack starts its own.
  if (stop.Cancelled()) {
    return;
  }
  if (utils::IsDaemonMode()) {
    sendDaemonHandshake(stop);
  } else {
    sender.send(host_link::EnvelopeFor(Action::AgentInit));
  }
  // What waited for the host follows its greeting, unless the line went down again.
  if (!stop.Cancelled()) {
    sender.sendKept();
  }
}

// Only `stop` ends this early. Missing replies or an unreadable OS version are logged, and the
// userdata request still goes out.
void Tools::sendDaemonHandshake(const vmcommon::CancelToken& stop) {
  requestMetadata(stop);
  if (stop.Cancelled()) {
    return;
  }
  std::string osVersion;
  if (auto probed = utils::getOSVersion(); probed) {
    osVersion = *probed;
  } else {
    utils::Logf("Failed to get OS version: {}\n", probed.error().Text());
  }
  requestInitialize(osVersion, stop);
  if (stop.Cancelled()) {
    return;
  }
  sender.send(host_link::EnvelopeFor(Action::Userdata));
  // In this order: a record that shows the handshake done shows since when the script is awaited.
  userdataRuns.HostAsked();
  linkStatus.Announced();
}

void Tools::requestMetadata(const vmcommon::CancelToken& stop) {
  const host_link::Envelope request = host_link::EnvelopeFor(Action::Metadata);
  const std::string reply(host_link::ActionName(Action::Metadata));
  // With the default timeout of 8 seconds, three unanswered attempts take about 24 seconds before
  // the handshake moves on.
  for (int attempt = 1; attempt <= metadataAttempts; ++attempt) {
    auto replied = sender.sendAndWait(request, reply, config.metadataReplyTimeout, stop);
    // Comes before the attempt is recorded, so a wait cut short by the line is not counted as a
    // failed try.
    if (stop.Cancelled()) {
      return;
    }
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
  // Text without a leading number, such as "beta", counts as a version that expects a reply.
  if (i >= osVersion.size() || std::isdigit(static_cast<unsigned char>(osVersion[i])) == 0) {
    return true;
  }
  long long major = 0;
  for (; i < osVersion.size() && std::isdigit(static_cast<unsigned char>(osVersion[i])) != 0; ++i) {
    // Stops growing at seven digits, at most 9,999,999, so a long run of digits cannot overflow
    // and still compares as above 13.
    if (major < 1'000'000) {
      major = major * 10 + (osVersion[i] - '0');
    }
  }
  // "12.6.1" stops at the dot with 12 and gives false; " 13.2" gives 13 and true; "-13" gives
  // false.
  return (negative ? -major : major) >= 13;
}

void Tools::requestInitialize(const std::string& osVersion, const vmcommon::CancelToken& stop) {
  const host_link::Envelope request = host_link::EnvelopeFor(
      Action::Initialize, "",
      std::map<std::string, std::string>{{"vm_os_version", osVersion}, {"tools_version", version}});
  // Recorded before the request is sent, so the record of the reply cannot come ahead of it.
  linkStatus.InitializeRequested(osVersion, expectsInitializeReply(osVersion));
  if (!expectsInitializeReply(osVersion)) {
    sender.send(request);
    return;
  }
  auto replied = sender.sendAndWait(request, std::string(host_link::ActionName(Action::Initialize)),
                                    config.initializeReplyTimeout, stop);
  if (stop.Cancelled()) {
    return;
  }
  linkStatus.InitializeReplied(replied.has_value());
  if (!replied) {
    utils::Log(replied.error().Text());
  }
}

}  // namespace vmtools::agent
