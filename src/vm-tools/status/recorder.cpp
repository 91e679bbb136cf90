#include "recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "record_file.h"
#include "throttle.h"
#include "userdata/userdata.h"
#include "utils/log.h"
#include "utils/utc_time.h"

namespace vmtools::status {
namespace {

// Host texts (tags, paths, identifiers, error texts) are kept to this many bytes.
constexpr size_t textLimit = 512;
// Shares beyond this many are only counted.
constexpr size_t sharesLimit = 64;

std::string clip(const std::string& text) {
  if (text.size() <= textLimit) {
    return text;
  }
  size_t end = textLimit;
  // Not in the middle of a character: back over its continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return text.substr(0, end) + "\u2026";
}

std::string errorText(const std::optional<vmcommon::Error>& error) {
  return error ? clip(error->Text()) : std::string();
}

}  // namespace

struct Recorder::state {
  state(Identity who, std::chrono::nanoseconds writeGap)
      : sentinelPath(std::move(who.SentinelPath)), writer(writeGap, [this] { write(); }) {
    record.Agent.Version = std::move(who.Version);
    record.Agent.Mode = std::move(who.Mode);
    record.Agent.Pid = ::getpid();
    record.Agent.StartedAt = utils::UtcNow();
    record.Agent.UpdatedAt = record.Agent.StartedAt;
    record.Host.Device = std::move(who.Device);
  }

  // Applies `change` and has the record written.
  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex);
      change(record);
      record.Agent.UpdatedAt = utils::UtcNow();
      if (path.empty()) {
        return;
      }
    }
    writer.Poke();
  }

  Record snapshot() {
    Record copy;
    {
      std::lock_guard lock(mutex);
      copy = record;
    }
    struct stat st {};
    copy.Userdata.Sentinel =
        !sentinelPath.empty() && ::lstat(sentinelPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return copy;
  }

  // Runs in the writer's task, one write at a time.
  void write() {
    std::string target;
    {
      std::lock_guard lock(mutex);
      target = path;
    }
    auto written = WriteRecordFile(target, WriteJSON(snapshot()));
    // Said once, not at every change, until a write succeeds again.
    if (!written && !failing.exchange(true)) {
      utils::Logf("Failed to write the status record: {}", written.error().Text());
    } else if (written) {
      failing.store(false);
    }
  }

  const std::string sentinelPath;
  std::mutex mutex;
  // Guarded by mutex.
  Record record;
  std::string path;
  std::time_t lastMessage = 0;

  std::atomic<bool> failing{false};
  // Last, so that it is destroyed first: its destructor waits for the write in progress, which
  // reads the members above.
  writeThrottle writer;
};

Recorder::Recorder() : Recorder(Identity{}) {}

Recorder::Recorder(Identity identity, std::chrono::nanoseconds writeGap)
    : shared(std::make_shared<state>(std::move(identity), writeGap)) {}

void Recorder::WriteTo(std::string path) const {
  shared->update([&](Record&) { shared->path = std::move(path); });
}

void Recorder::MetadataAttempt(int attempt, int attempts, bool received) const {
  shared->update([&](Record& r) {
    r.Host.MetadataRequests = attempt;
    r.Host.MetadataRequestsMax = attempts;
    if (received) {
      r.Host.Metadata = Condition::received;
      r.Host.Handshake = Condition::initialize;
    } else if (attempt >= attempts) {
      r.Host.Metadata = Condition::notReceived;
      r.Host.Handshake = Condition::initialize;
    }
  });
}

void Recorder::InitializeRequested(const std::string& osVersion, bool awaited) const {
  shared->update([&](Record& r) {
    r.Host.Handshake = Condition::initialize;
    r.Host.OSVersion = clip(osVersion);
    r.Host.Initialize = awaited ? Condition::waiting : Condition::notAwaited;
  });
}

void Recorder::InitializeReplied(bool replied) const {
  shared->update(
      [&](Record& r) { r.Host.Initialize = replied ? Condition::replied : Condition::noReply; });
}

void Recorder::UserdataAnnounced() const {
  shared->update([&](Record& r) {
    r.Host.Handshake = Condition::done;
    if (r.Userdata.State == Condition::waiting) {
      r.Userdata.Since = utils::UtcNow();
    }
  });
}

void Recorder::HostMessage() const {
  // Called for every message: the record changes only when the second does.
  const std::time_t t = std::time(nullptr);
  {
    std::lock_guard lock(shared->mutex);
    if (t == shared->lastMessage) {
      return;
    }
    shared->lastMessage = t;
  }
  shared->update([&](Record& r) { r.Host.LastMessageAt = utils::FormatUtcTime(t); });
}

void Recorder::LinkLocalTried(int attempt, int attempts,
                              const vmcommon::Result<void>& outcome) const {
  shared->update([&](Record& r) {
    r.MetadataService.LinkLocalTries = attempt;
    if (outcome) {
      r.MetadataService.LinkLocal = Condition::set;
      r.MetadataService.LinkLocalError.clear();
      return;
    }
    r.MetadataService.LinkLocalError = clip(outcome.error().Text());
    r.MetadataService.LinkLocal = attempt >= attempts ? Condition::failed : Condition::pending;
  });
}

void Recorder::MetadataServiceListening(const std::string& address, uint16_t port) const {
  shared->update([&](Record& r) {
    r.MetadataService.State = Condition::listening;
    r.MetadataService.Address = clip(address) + ":" + std::to_string(port);
    r.MetadataService.Error.clear();
  });
}

void Recorder::MetadataServiceFailed(const std::string& reason) const {
  shared->update([&](Record& r) {
    r.MetadataService.State = Condition::failed;
    r.MetadataService.Error = clip(reason);
  });
}

void Recorder::MountsRequested(
    const std::vector<std::map<std::string, std::string>>& shares) const {
  const auto field = [](const std::map<std::string, std::string>& entry, const char* key) {
    const auto it = entry.find(key);
    return it == entry.end() ? std::string() : clip(it->second);
  };
  shared->update([&](Record& r) {
    r.Mounts = MountsRecord{};
    r.Mounts.State = Condition::received;
    for (const auto& entry : shares) {
      if (r.Mounts.Shares.size() == sharesLimit) {
        r.Mounts.SharesNotShown = static_cast<int>(shares.size() - sharesLimit);
        break;
      }
      r.Mounts.Shares.push_back(
          ShareRecord{field(entry, "tag"), field(entry, "dest"), Condition::pending, ""});
    }
  });
}

void Recorder::MountsRefused(const std::string& reason) const {
  shared->update([&](Record& r) {
    r.Mounts = MountsRecord{};
    r.Mounts.State = Condition::invalid;
    r.Mounts.Error = clip(reason);
  });
}

namespace {

// The first share of the request still pending with this tag and destination.
ShareRecord* pendingShare(Record& r, const std::string& tag, const std::string& dest) {
  const std::string clippedTag = clip(tag);
  const std::string clippedDest = clip(dest);
  for (ShareRecord& share : r.Mounts.Shares) {
    if (share.State == Condition::pending && share.Tag == clippedTag && share.Dest == clippedDest) {
      return &share;
    }
  }
  return nullptr;
}

}  // namespace

void Recorder::ShareRefused(const std::string& tag, const std::string& dest,
                            const std::string& reason) const {
  shared->update([&](Record& r) {
    if (ShareRecord* share = pendingShare(r, tag, dest)) {
      share->State = Condition::refused;
      share->Error = clip(reason);
    }
  });
}

void Recorder::ShareFailed(const std::string& tag, const std::string& dest,
                           const std::string& error) const {
  shared->update([&](Record& r) {
    if (ShareRecord* share = pendingShare(r, tag, dest)) {
      share->State = Condition::failed;
      share->Error = clip(error);
    }
  });
}

void Recorder::ShareMounted(const std::string& tag, const std::string& dest,
                            const std::optional<vmcommon::Error>& failure) const {
  shared->update([&](Record& r) {
    if (ShareRecord* share = pendingShare(r, tag, dest)) {
      share->State = failure ? Condition::failed : Condition::mounted;
      share->Error = errorText(failure);
    }
  });
}

void Recorder::RepartitionStarted(const std::string& size) const {
  shared->update([&](Record& r) {
    r.Repartition = RepartitionRecord{};
    r.Repartition->Size = clip(size);
    r.Repartition->StartedAt = utils::UtcNow();
  });
}

void Recorder::RepartitionRefused(const std::string& reason) const {
  shared->update([&](Record& r) {
    r.Repartition = RepartitionRecord{};
    r.Repartition->State = Condition::failure;
    r.Repartition->Error = clip(reason);
    r.Repartition->FinishedAt = utils::UtcNow();
  });
}

void Recorder::RepartitionFinished(int64_t exitCode,
                                   const std::optional<vmcommon::Error>& error) const {
  shared->update([&](Record& r) {
    if (!r.Repartition) {
      r.Repartition = RepartitionRecord{};
    }
    r.Repartition->State = exitCode == 0 && !error ? Condition::success : Condition::failure;
    r.Repartition->ExitCode = exitCode;
    r.Repartition->Error = errorText(error);
    r.Repartition->FinishedAt = utils::UtcNow();
  });
}

void Recorder::UserdataRunning(const std::string& deploymentID) const {
  shared->update([&](Record& r) {
    r.Userdata = UserdataRecord{};
    r.Userdata.State = Condition::running;
    r.Userdata.DeploymentID = clip(deploymentID);
    r.Userdata.StartedAt = utils::UtcNow();
  });
}

void Recorder::UserdataReported(const vm::UserdataResult& result) const {
  shared->update([&](Record& r) {
    UserdataRecord& u = r.Userdata;
    const bool ran = u.State == Condition::running;
    if (!ran && u.State == Condition::finished) {
      return;
    }
    if (!ran) {
      u = UserdataRecord{};
    }
    u.State = result.Status == vm::UserdataSkipped ? Condition::skipped : Condition::finished;
    u.Status = result.Status;
    u.ExitCode = result.ExitCode;
    u.FinishedAt = utils::UtcNow();
    // The output of a script that ran (or was about to) stays in the userdata log, which only
    // root reads; the output of a message that ran nothing is the reason why.
    u.Reason = ran || result.Executed ? std::string() : clip(result.Output);
  });
}

Record Recorder::Snapshot() const { return shared->snapshot(); }

void Recorder::Flush() const { shared->writer.Flush(); }

}  // namespace vmtools::status
