#pragma once

#include "status/record.h"

// Records of a daemon for the status tests.
namespace vmtools::status::testing {

// The handshake done with macOS 14.5, the service listening, two shares (one mounted, one
// failed), a resize to 100g that succeeded.
inline void SetProvisioned(Record& r) {
  r.Host.Handshake = Condition::done;
  r.Host.Metadata = Condition::received;
  r.Host.MetadataRequests = 1;
  r.Host.MetadataRequestsMax = 3;
  r.Host.Initialize = Condition::replied;
  r.Host.OSVersion = "14.5";
  r.Host.LastMessageAt = "2025-03-01T09:31:02Z";
  r.MetadataService = {Condition::listening, "169.254.169.254:80", "", Condition::set, 1, ""};
  r.Mounts.State = Condition::received;
  r.Mounts.Shares = {
      {"data", "/Volumes/data", Condition::mounted, ""},
      {"logs", "/dev/null/logs", Condition::failed, "mkdir /dev/null: not a directory"}};
  r.Repartition = RepartitionRecord{"100g", Condition::success,     0,
                                    "",     "2025-03-01T09:30:10Z", "2025-03-01T09:30:12Z"};
}

}  // namespace vmtools::status::testing
