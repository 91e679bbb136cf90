#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "utils/state_record.h"

// What the agent shows of its line to the host: the device, the start-up handshake's progress,
// when the host last spoke, and on a line that recovers whether it is up. The handshake's steps are
// recorded by whoever runs it.
namespace vmtools::host_link {

// metadata, initialize, then done once the daemon has announced it is ready for userdata.
enum class HandshakeStep : uint8_t { Metadata, Initialize, Done };
// waiting, received, or notReceived after the last request's time-out.
enum class MetadataReply : uint8_t { Waiting, Received, NotReceived };
// pending (not sent yet), waiting, replied, noReply (the time-out ran out), or notAwaited (sent
// without waiting: macOS 12 and earlier, or no OS version).
enum class InitializeReply : uint8_t { Pending, Waiting, Replied, NoReply, NotAwaited };

// Times are UTC, RFC 3339 with whole seconds; empty when the event has not happened.
struct LinkRecord {
  std::string Device;
  HandshakeStep Handshake = HandshakeStep::Metadata;
  MetadataReply Metadata = MetadataReply::Waiting;
  int MetadataRequests = 0;  // sent so far
  int MetadataRequestsMax = 0;
  InitializeReply Initialize = InitializeReply::Pending;
  std::string OSVersion;  // as reported to the host; empty when the probe failed
  std::string LastMessageAt;
  // Only on a line that recovers (Recovers): up or down, since when it is down, and how many
  // times it came back.
  bool Recovers = false;
  bool Up = true;
  std::string DownSince;
  int Returns = 0;

  bool operator==(const LinkRecord&) const = default;
};

class linkState {
 public:
  // `recovers`: the line comes back after the host's end went away, and the record says so.
  linkState(std::string device, utils::StateChanged changed, bool recovers = false);

  // The metadata request `attempt`, counting from 1 up to `attempts`, and whether it got its
  // reply.
  void MetadataAttempt(int attempt, int attempts, bool received);
  void InitializeRequested(const std::string& osVersion, bool awaited);
  void InitializeReplied(bool replied);
  // The daemon asked the host for userdata: the handshake is done.
  void Announced();
  // Any message from the host; the record changes only when the second does.
  void MessageArrived();
  // The host's end went away.
  void LineDown();
  // The line is back: the handshake starts over.
  void LineBack();

  [[nodiscard]] LinkRecord Snapshot() const { return record.Snapshot(); }

 private:
  utils::stateRecord<LinkRecord> record;
  // The second of the last message.
  std::atomic<std::time_t> lastMessage{0};
};

}  // namespace vmtools::host_link
