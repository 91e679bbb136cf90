#include "userdata/run_state.h"

#include <sys/stat.h>

#include "utils/utc_time.h"

namespace vmtools::userdata {

void runRecord::HostAsked() {
  record.Update([](UserdataRecord& r) {
    if (r.State != RunState::Waiting) {
      return false;
    }
    r.Since = utils::UtcNow();
    return true;
  });
}

void runRecord::Running(const std::string& deploymentID) {
  record.Update([&](UserdataRecord& r) {
    r = UserdataRecord{};
    r.State = RunState::Running;
    r.DeploymentID = utils::ClipStateText(deploymentID);
    r.StartedAt = utils::UtcNow();
  });
}

void runRecord::Reported(const UserdataResult& result) {
  record.Update([&](UserdataRecord& r) {
    const bool ran = r.State == RunState::Running;
    if (!ran && r.State == RunState::Finished) {
      return false;
    }
    if (!ran) {
      r = UserdataRecord{};
    }
    r.State = result.Status == UserdataStatus::Skipped ? RunState::Skipped : RunState::Finished;
    r.Status = result.Status;
    r.ExitCode = result.ExitCode;
    r.FinishedAt = utils::UtcNow();
    // The output of a script that ran (or was about to) stays in the userdata log, which only
    // root reads; the output of a message that ran nothing is the reason why.
    r.Reason = ran || result.Executed ? std::string() : utils::ClipStateText(result.Output);
    return true;
  });
}

UserdataRecord runRecord::Snapshot() const {
  UserdataRecord copy = record.Snapshot();
  struct stat st {};
  copy.Sentinel =
      !sentinelPath.empty() && ::lstat(sentinelPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return copy;
}

}  // namespace vmtools::userdata
