#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "status/condition.h"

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

struct HostRecord {
  std::string Device;
  // metadata, initialize, then done once the daemon has announced it is ready for userdata.
  Condition Handshake = Condition::metadata;
  // waiting, received, or notReceived after the last request's time-out.
  Condition Metadata = Condition::waiting;
  int MetadataRequests = 0;  // sent so far
  int MetadataRequestsMax = 0;
  // pending (not sent yet), waiting, replied, noReply (the time-out ran out), or notAwaited
  // (sent without waiting: macOS 12 and earlier, or no OS version).
  Condition Initialize = Condition::pending;
  std::string OSVersion;  // as reported to the host; empty when the probe failed
  std::string LastMessageAt;

  bool operator==(const HostRecord&) const = default;
};

struct MetadataServiceRecord {
  Condition State = Condition::starting;     // starting, listening or failed
  std::string Address;                       // host:port once listening
  std::string Error;                         // why serving failed
  Condition LinkLocal = Condition::pending;  // pending, set or failed (after the last try)
  int LinkLocalTries = 0;
  std::string LinkLocalError;  // the last try's error

  bool operator==(const MetadataServiceRecord&) const = default;
};

struct ShareRecord {
  std::string Tag;
  std::string Dest;
  Condition State = Condition::pending;  // pending, mounted, failed or refused
  std::string Error;

  bool operator==(const ShareRecord&) const = default;
};

struct MountsRecord {
  // none (no vm_initialize yet), received or invalid (the payload was refused).
  Condition State = Condition::none;
  std::string Error;
  std::vector<ShareRecord> Shares;  // the last request's, in its order
  int SharesNotShown = 0;           // beyond the record's limit

  bool operator==(const MountsRecord&) const = default;
};

struct RepartitionRecord {
  std::string Size;                      // the script's argument: "100g", or "0"
  Condition State = Condition::running;  // running, success or failure
  std::optional<int64_t> ExitCode;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;

  bool operator==(const RepartitionRecord&) const = default;
};

struct UserdataRecord {
  // waiting (for the host's script), running, finished or skipped.
  Condition State = Condition::waiting;
  std::string Since;  // waiting: when the daemon asked the host for it
  std::string DeploymentID;
  std::string Status;  // finished: "success", "failed" or "timeout"; skipped: "skipped"
  std::optional<int64_t> ExitCode;
  std::string StartedAt;
  std::string FinishedAt;
  // Skipped: why; finished without running the script (a refused payload): what went wrong.
  // Never the script's output.
  std::string Reason;
  bool Sentinel = false;  // the completion sentinel exists

  bool operator==(const UserdataRecord&) const = default;
};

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
