/*
 * Turns the steps of a mount or repartition request into edits of one ProvisioningRecord, which
 * Snapshot later hands out. A new request replaces its half of the record and leaves the other
 * half alone. Share outcomes must follow MountsRequested, because they only fill in entries it
 * left pending. Texts from outside are clipped before they are stored.
 */
#include "provisioning/provisioning_state.h"

#include "utils/utc_time.h"

namespace vmtools::provisioning {
namespace {

using utils::ClipStateText;

std::string errorText(const std::optional<vmcommon::Error>& error) {
  return error ? ClipStateText(error->Text()) : std::string();
}

}  // namespace

void provisioningState::MountsRequested(
    const std::vector<std::map<std::string, std::string>>& shares) {
  // A share without the key still gets an entry, with an empty text in that place.
  const auto field = [](const std::map<std::string, std::string>& entry, const char* key) {
    const auto it = entry.find(key);
    return it == entry.end() ? std::string() : ClipStateText(it->second);
  };
  record.Update([&](ProvisioningRecord& r) {
    r.Mounts = MountsRecord{};
    r.Mounts.State = MountsState::Received;
    for (const auto& entry : shares) {
      // With 70 shares, the first 64 are stored and SharesNotShown becomes 6.
      if (r.Mounts.Shares.size() == SharesShown) {
        r.Mounts.SharesNotShown = static_cast<int>(shares.size() - SharesShown);
        break;
      }
      r.Mounts.Shares.push_back(
          ShareRecord{field(entry, "tag"), field(entry, "dest"), ShareState::Pending, ""});
    }
  });
}

void provisioningState::MountsRefused(const std::string& reason) {
  record.Update([&](ProvisioningRecord& r) {
    r.Mounts = MountsRecord{};
    r.Mounts.State = MountsState::Invalid;
    r.Mounts.Error = ClipStateText(reason);
  });
}

void provisioningState::shareEnded(const std::string& tag, const std::string& dest,
                                   ShareState state, const std::string& error) {
  // MountsRequested stored clipped texts, so a long tag or destination would match nothing unless
  // it is clipped the same way here.
  const std::string clippedTag = ClipStateText(tag);
  const std::string clippedDest = ClipStateText(dest);
  record.Update([&](ProvisioningRecord& r) {
    for (ShareRecord& share : r.Mounts.Shares) {
      // Requiring Pending lets duplicates work: with two shares of equal tag and destination, the
      // first outcome settles the first entry and the second outcome the next.
      if (share.State == ShareState::Pending && share.Tag == clippedTag &&
          share.Dest == clippedDest) {
        share.State = state;
        share.Error = error;
        return true;
      }
    }
    // Reached when no pending entry matches, for example for a share beyond the 64 stored; the
    // record stays as it was.
    return false;
  });
}

void provisioningState::ShareRefused(const std::string& tag, const std::string& dest,
                                     const std::string& reason) {
  shareEnded(tag, dest, ShareState::Refused, ClipStateText(reason));
}

void provisioningState::ShareFailed(const std::string& tag, const std::string& dest,
                                    const std::string& error) {
  shareEnded(tag, dest, ShareState::Failed, ClipStateText(error));
}

void provisioningState::ShareMounted(const std::string& tag, const std::string& dest,
                                     const std::optional<vmcommon::Error>& failure) {
  shareEnded(tag, dest, failure ? ShareState::Failed : ShareState::Mounted, errorText(failure));
}

void provisioningState::RepartitionStarted(const std::string& size) {
  record.Update([&](ProvisioningRecord& r) {
    r.Repartition = RepartitionRecord{};
    r.Repartition->Size = ClipStateText(size);
    r.Repartition->StartedAt = utils::UtcNow();
  });
}

void provisioningState::RepartitionRefused(const std::string& reason) {
  record.Update([&](ProvisioningRecord& r) {
    // A refused request never ran, so size, start time and exit code stay empty, and nothing of
    // the previous request remains.
    r.Repartition = RepartitionRecord{};
    r.Repartition->State = RepartitionState::Failure;
    r.Repartition->Error = ClipStateText(reason);
    r.Repartition->FinishedAt = utils::UtcNow();
  });
}

void provisioningState::RepartitionFinished(int64_t exitCode,
                                            const std::optional<vmcommon::Error>& error) {
  record.Update([&](ProvisioningRecord& r) {
    // Without a recorded start, the outcome is still kept, with empty size and start time.
    if (!r.Repartition) {
      r.Repartition = RepartitionRecord{};
    }
    // Exit code 0 together with an error counts as Failure.
    r.Repartition->State =
        exitCode == 0 && !error ? RepartitionState::Success : RepartitionState::Failure;
    r.Repartition->ExitCode = exitCode;
    r.Repartition->Error = errorText(error);
    r.Repartition->FinishedAt = utils::UtcNow();
  });
}

}  // namespace vmtools::provisioning
