#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "record.h"

namespace vmtools::status {

// The record is rewritten at most this often, however busy the daemon is.
inline constexpr std::chrono::milliseconds RecordWriteGap{250};

// Who keeps the record.
struct Identity {
  std::string Version;
  std::string Mode;
};

// Where the record's parts come from: each subsystem's snapshot of its own state. Each is called
// from any task, holding no lock of the recorder's; an empty one leaves its part at its default.
struct Sources {
  std::function<HostRecord()> Host;
  std::function<MetadataServiceRecord()> MetadataService;
  std::function<provisioning::ProvisioningRecord()> Provisioning;
  std::function<UserdataRecord()> Userdata;
};

// The daemon's status record, composed of the subsystems' snapshots and written to its file
// (once WriteTo has named one) after every change that a subsystem announces, through a
// writeThrottle. Changed takes the recorder's own lock briefly, never another under it, and
// does no I/O, so any task may call it while holding its own locks.
class Recorder {
 public:
  explicit Recorder(Identity identity, Sources sources = {},
                    std::chrono::nanoseconds writeGap = RecordWriteGap);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A part changed: the record's time of change moves on and it is written again.
  void Changed();

  // From now on the record is also written to `path`: at once, then after every change.
  void WriteTo(std::string path);

  // The record as it would be written now.
  [[nodiscard]] Record Snapshot() const;
  // Waits until every change so far has been written (tests).
  void Flush();

 private:
  struct state;
  std::unique_ptr<state> shared;
};

}  // namespace vmtools::status
