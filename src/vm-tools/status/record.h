#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "host_link/link_state.h"
#include "metadata_service/service_state.h"
#include "provisioning/provisioning_state.h"
#include "userdata/run_state.h"

// The daemon's status record: what it has done so far with the host link, the metadata service,
// the shares, the disk and the first-boot script, kept as a small JSON file that every local
// user may read. It holds no secret: no metadata value, no script and no script output.
namespace vmtools::status {

// Where the daemon keeps the record and `kivo-vm-tools status` reads it. /var/run is emptied at
// every boot on macOS, so a record found there is always this boot's.
inline constexpr const char* RecordPath = "/var/run/kivo/status.json";

// The layout of the JSON text; raised when a field changes meaning or goes away.
inline constexpr int RecordFormat = 1;

// Times are UTC, RFC 3339 with whole seconds ("2025-03-01T09:30:00Z"); empty when the event has
// not happened (null in the JSON text).
struct AgentRecord {
  std::string Version;
  std::string Mode;
  pid_t Pid = 0;
  std::string StartedAt;
  std::string UpdatedAt;  // the last change of state

  bool operator==(const AgentRecord&) const = default;
};

// The parts that the subsystems keep of their own state (their snapshots), as the record shows
// them under "host", "metadata_service", "mounts", "repartition" and "userdata".
using HostRecord = host_link::LinkRecord;
using MetadataServiceRecord = metadata_service::ServiceRecord;
using ShareRecord = provisioning::ShareRecord;
using MountsRecord = provisioning::MountsRecord;
using RepartitionRecord = provisioning::RepartitionRecord;
using UserdataRecord = userdata::UserdataRecord;

struct Record {
  int Format = RecordFormat;
  AgentRecord Agent;
  HostRecord Host;
  MetadataServiceRecord MetadataService;
  MountsRecord Mounts;
  std::optional<RepartitionRecord> Repartition;  // the last request
  UserdataRecord Userdata;

  bool operator==(const Record&) const = default;
};

// The record as JSON: an object with the members in a fixed order, two blanks of indent, a line
// feed at the end. Texts that are not UTF-8 are written with U+FFFD.
std::string WriteJSON(const Record& record);

// Reads a record from its JSON text. Members that are missing or of another type keep their
// defaults, so a record of another version still reads; the error is for text that is not a
// JSON object.
[[gnu::cold]] vmcommon::Result<Record> ParseJSON(std::string_view text);

}  // namespace vmtools::status
