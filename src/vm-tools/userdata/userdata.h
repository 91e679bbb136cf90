#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace vmtools::userdata {

// The description of one userdata run, handed to every hook.
struct UserdataExecution {
  std::string Script;      // the decoded script, as written to disk
  std::string ScriptPath;  // the temporary script file; empty until it exists
  std::string DeploymentID;
};

// The statuses of a run.
enum class UserdataStatus : uint8_t { Success, Failed, Timeout, Skipped };

// The status as the host receives it: "success", "failed", "timeout" or "skipped".
std::string_view StatusName(UserdataStatus status);
// The status of a name; none for a text that names no status.
std::optional<UserdataStatus> ParseStatus(std::string_view name);

// A run that ended well or had nothing to do.
inline bool UserdataSucceeded(UserdataStatus status) {
  return status == UserdataStatus::Success || status == UserdataStatus::Skipped;
}

// The outcome of one userdata run, seen by the post-execution hooks and reported to the host.
struct UserdataResult {
  UserdataStatus Status = UserdataStatus::Success;
  int64_t ExitCode = 0;
  std::string Output;
  bool Executed = false;  // the runner tried to start the script
};

using UserdataPreExecutionHook = std::function<vmcommon::Result<void>(const UserdataExecution&)>;
using UserdataPostExecutionHook =
    std::function<void(const UserdataExecution&, const UserdataResult&)>;

// A pre-execution hook's veto: a hook returns an error wrapping this one to skip the run.
inline const vmcommon::Error ErrSkipUserdataExecution{"skip userdata execution"};

}  // namespace vmtools::userdata
