#pragma once

#include "status/record.h"

// Records of a daemon for the status tests.
namespace vmtools::status::testing {

// The handshake done with macOS 14.5, the service listening, two shares (one mounted, one
// failed), a resize to 100g that succeeded.
inline void SetProvisioned(Record& r) {
  using metadata_service::LinkLocalState;
  using metadata_service::ServerState;
  using provisioning::ShareState;
  r.Host.Handshake = host_link::HandshakeStep::Done;
  r.Host.Metadata = host_link::MetadataReply::Received;
  r.Host.MetadataRequests = 1;
  r.Host.MetadataRequestsMax = 3;
  r.Host.Initialize = host_link::InitializeReply::Replied;
  r.Host.OSVersion = "14.5";
  r.Host.LastMessageAt = "2025-03-01T09:31:02Z";
  r.MetadataService = {
      ServerState::Listening, "169.254.169.254:80", "", LinkLocalState::Set, 1, ""};
  r.Mounts.State = provisioning::MountsState::Received;
  r.Mounts.Shares = {
      {"data", "/Volumes/data", ShareState::Mounted, ""},
      {"logs", "/dev/null/logs", ShareState::Failed, "mkdir /dev/null: not a directory"}};
  r.Repartition = RepartitionRecord{"100g",
                                    provisioning::RepartitionState::Success,
                                    0,
                                    "",
                                    "2025-03-01T09:30:10Z",
                                    "2025-03-01T09:30:12Z"};
}

}  // namespace vmtools::status::testing
