#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "utils/state_record.h"

// What the agent shows of the host's provisioning requests: the shares of the last
// vm_initialize and the last vm_repartition.
namespace vmtools::provisioning {

// None (no vm_initialize yet), Received, or Invalid (the payload was refused as a whole).
enum class MountsState : uint8_t { None, Received, Invalid };
enum class ShareState : uint8_t { Pending, Mounted, Failed, Refused };
enum class RepartitionState : uint8_t { Running, Success, Failure };

struct ShareRecord {
  std::string Tag;
  std::string Dest;
  ShareState State = ShareState::Pending;
  std::string Error;

  bool operator==(const ShareRecord&) const = default;
};

struct MountsRecord {
  MountsState State = MountsState::None;
  std::string Error;
  std::vector<ShareRecord> Shares;  // the last request's, in its order
  int SharesNotShown = 0;           // beyond the record's limit

  bool operator==(const MountsRecord&) const = default;
};

// Times are UTC, RFC 3339 with whole seconds; empty when the event has not happened.
struct RepartitionRecord {
  std::string Size;  // the script's argument: "100g", or "0"
  RepartitionState State = RepartitionState::Running;
  std::optional<int64_t> ExitCode;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;

  bool operator==(const RepartitionRecord&) const = default;
};

struct ProvisioningRecord {
  MountsRecord Mounts;
  std::optional<RepartitionRecord> Repartition;  // the last request

  bool operator==(const ProvisioningRecord&) const = default;
};

// Shares beyond this many are only counted.
inline constexpr size_t SharesShown = 64;

class provisioningState {
 public:
  explicit provisioningState(utils::StateChanged changed = nullptr) : record(std::move(changed)) {}

  // Shares of one vm_initialize message: the entries with their "tag" and "dest", then each
  // one's outcome. A payload that is not a list of shares is refused as a whole.
  void MountsRequested(const std::vector<std::map<std::string, std::string>>& shares);
  void MountsRefused(const std::string& reason);
  void ShareRefused(const std::string& tag, const std::string& dest, const std::string& reason);
  void ShareFailed(const std::string& tag, const std::string& dest, const std::string& error);
  // Mounted, or failed with `failure`.
  void ShareMounted(const std::string& tag, const std::string& dest,
                    const std::optional<vmcommon::Error>& failure);

  // The last vm_repartition request: the script's size argument, then how it ended.
  void RepartitionStarted(const std::string& size);
  void RepartitionRefused(const std::string& reason);
  void RepartitionFinished(int64_t exitCode, const std::optional<vmcommon::Error>& error);

  [[nodiscard]] ProvisioningRecord Snapshot() const { return record.Snapshot(); }

 private:
  // The share's outcome, on the first share of the request still pending with this tag and
  // destination.
  void shareEnded(const std::string& tag, const std::string& dest, ShareState state,
                  const std::string& error);

  utils::stateRecord<ProvisioningRecord> record;
};

}  // namespace vmtools::provisioning
