#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "record.h"

namespace vmtools::vm {
struct UserdataResult;
}

namespace vmtools::status {

// The record is rewritten at most this often, however busy the daemon is.
inline constexpr std::chrono::milliseconds RecordWriteGap{250};

// Who keeps the record.
struct Identity {
  std::string Version;
  std::string Mode;
  std::string Device;
  std::string SentinelPath;  // the userdata sentinel, whose presence the record shows
};

// The daemon's status record, kept up to date by one call at each place where its state
// changes, and written to its file (once WriteTo has named one) after every change, through a
// writeThrottle. Copies share one record: Tools holds it, and hands it to the metadata service.
// Every call takes the record's own lock briefly, never under it another lock, and does no I/O,
// so any task may call it while holding its own locks. Texts from the host are kept to a few
// hundred bytes.
class Recorder {
 public:
  // A record in memory only, of nobody in particular (tests, and the metadata service's
  // default).
  Recorder();
  explicit Recorder(Identity identity, std::chrono::nanoseconds writeGap = RecordWriteGap);

  // From now on the record is also written to `path`: at once, then after every change.
  void WriteTo(std::string path) const;

  // The start-up handshake. `attempt` counts from 1 up to `attempts`.
  void MetadataAttempt(int attempt, int attempts, bool received) const;
  void InitializeRequested(const std::string& osVersion, bool awaited) const;
  void InitializeReplied(bool replied) const;
  // The daemon asked the host for userdata: the handshake is done.
  void UserdataAnnounced() const;
  // Any message from the host.
  void HostMessage() const;

  // The metadata service: each link-local try, then the server.
  void LinkLocalTried(int attempt, int attempts, const vmcommon::Result<void>& outcome) const;
  void MetadataServiceListening(const std::string& address, uint16_t port) const;
  void MetadataServiceFailed(const std::string& reason) const;

  // Shares of one vm_initialize message: the entries with their "tag" and "dest", then each
  // one's outcome. A payload that is not a list of shares is refused as a whole.
  void MountsRequested(const std::vector<std::map<std::string, std::string>>& shares) const;
  void MountsRefused(const std::string& reason) const;
  void ShareRefused(const std::string& tag, const std::string& dest,
                    const std::string& reason) const;
  void ShareFailed(const std::string& tag, const std::string& dest, const std::string& error) const;
  // Mounted, or failed with `failure`.
  void ShareMounted(const std::string& tag, const std::string& dest,
                    const std::optional<vmcommon::Error>& failure) const;

  // The last vm_repartition request: the script's size argument, then how it ended.
  void RepartitionStarted(const std::string& size) const;
  void RepartitionRefused(const std::string& reason) const;
  void RepartitionFinished(int64_t exitCode, const std::optional<vmcommon::Error>& error) const;

  // Userdata: a script is about to start; the report of a vm_userdata message has been sent.
  // Once a script has run, the record keeps its outcome: a later message that runs nothing
  // (skipped by the sentinel, or refused) does not replace it. A result's output is kept only
  // when no script ran, when it says why.
  void UserdataRunning(const std::string& deploymentID) const;
  void UserdataReported(const vm::UserdataResult& result) const;

  // The record as it would be written now.
  [[nodiscard]] Record Snapshot() const;
  // Waits until every change so far has been written (tests).
  void Flush() const;

 private:
  struct state;
  std::shared_ptr<state> shared;
};

}  // namespace vmtools::status
