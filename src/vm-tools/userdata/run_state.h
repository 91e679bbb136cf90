#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "userdata/userdata.h"
#include "utils/state_record.h"

// What the agent shows of the first-boot script: waiting for it, running, or its outcome.
namespace vmtools::userdata {

// Waiting (for the host's script), Running, Finished or Skipped.
enum class RunState : uint8_t { Waiting, Running, Finished, Skipped };

// Times are UTC, RFC 3339 with whole seconds; empty when the event has not happened.
struct UserdataRecord {
  RunState State = RunState::Waiting;
  std::string Since;  // waiting: when the daemon asked the host for it
  std::string DeploymentID;
  std::optional<UserdataStatus> Status;  // finished or skipped: the reported status
  std::optional<int64_t> ExitCode;
  std::string StartedAt;
  std::string FinishedAt;
  // Skipped: why; finished without running the script (a refused payload): what went wrong.
  // Never the script's output.
  std::string Reason;
  bool Sentinel = false;  // the completion sentinel exists

  bool operator==(const UserdataRecord&) const = default;
};

class runRecord {
 public:
  // `sentinelPath` is the completion sentinel, whose presence the snapshot tells.
  explicit runRecord(std::string sentinel, utils::StateChanged changed = nullptr)
      : sentinelPath(std::move(sentinel)), record(std::move(changed)) {}

  // The daemon asked the host for its script.
  void HostAsked();
  // A script is about to start.
  void Running(const std::string& deploymentID);
  // The report of a vm_userdata message has been sent. Once a script has run, the record keeps
  // its outcome: a later message that runs nothing (skipped by the sentinel, or refused) does
  // not replace it. A result's output is kept only when no script ran, when it says why.
  void Reported(const UserdataResult& result);

  [[nodiscard]] UserdataRecord Snapshot() const;

 private:
  const std::string sentinelPath;
  utils::stateRecord<UserdataRecord> record;
};

}  // namespace vmtools::userdata
