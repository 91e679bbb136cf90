/*
 * Turns the events of the host line into edits of one LinkRecord, each made in a callback given to
 * the record's Update, so that fields which belong together change in one call. The handshake goes
 * from Metadata to Initialize to Done, and a returning line puts it back to the start.
 */
#include "host_link/link_state.h"

#include "utils/utc_time.h"

namespace vmtools::host_link {

linkState::linkState(std::string device, utils::StateChanged changed, bool recovers)
    : record(std::move(changed), [&] {
        LinkRecord initial;
        initial.Device = std::move(device);
        initial.Recovers = recovers;
        return initial;
      }()) {}

void linkState::MetadataAttempt(int attempt, int attempts, bool received) {
  record.Update([&](LinkRecord& r) {
    r.MetadataRequests = attempt;
    r.MetadataRequestsMax = attempts;
    // With `attempts` at 3, unanswered requests 1 and 2 only move the counter; the third sets
    // NotReceived and goes on to Initialize all the same.
    if (received) {
      r.Metadata = MetadataReply::Received;
      r.Handshake = HandshakeStep::Initialize;
    } else if (attempt >= attempts) {
      r.Metadata = MetadataReply::NotReceived;
      r.Handshake = HandshakeStep::Initialize;
    }
  });
}

void linkState::InitializeRequested(const std::string& osVersion, bool awaited) {
  record.Update([&](LinkRecord& r) {
    r.Handshake = HandshakeStep::Initialize;
    r.OSVersion = utils::ClipStateText(osVersion);
    r.Initialize = awaited ? InitializeReply::Waiting : InitializeReply::NotAwaited;
  });
}

void linkState::InitializeReplied(bool replied) {
  record.Update([&](LinkRecord& r) {
    r.Initialize = replied ? InitializeReply::Replied : InitializeReply::NoReply;
  });
}

void linkState::Announced() {
  record.Update([](LinkRecord& r) { r.Handshake = HandshakeStep::Done; });
}

void linkState::MessageArrived() {
  const std::time_t now = std::time(nullptr);
  // The exchange stores the new second and yields the old one in a single step, so of several
  // messages in one second only the first reaches the update.
  if (lastMessage.exchange(now) == now) {
    return;
  }
  record.Update([&](LinkRecord& r) { r.LastMessageAt = utils::FormatUtcTime(now); });
}

void linkState::LineDown() {
  const std::string now = utils::FormatUtcTime(std::time(nullptr));
  record.Update([&](LinkRecord& r) {
    r.Up = false;
    r.DownSince = now;
  });
}

void linkState::LineBack() {
  record.Update([](LinkRecord& r) {
    r.Up = true;
    r.DownSince.clear();
    ++r.Returns;
    r.Handshake = HandshakeStep::Metadata;
    r.Metadata = MetadataReply::Waiting;
    r.MetadataRequests = 0;
    r.Initialize = InitializeReply::Pending;
  });
}

}  // namespace vmtools::host_link
