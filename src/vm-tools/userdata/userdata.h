#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace vmtools::vm {

// The description of one userdata run, handed to every hook.
struct UserdataExecution {
  std::string Script;      // the decoded script, as written to disk
  std::string ScriptPath;  // the temporary script file; empty until it exists
  std::string DeploymentID;
};

// The statuses of a run, as the host receives them.
inline constexpr char UserdataSuccess[] = "success";
inline constexpr char UserdataFailed[] = "failed";
inline constexpr char UserdataTimeout[] = "timeout";
inline constexpr char UserdataSkipped[] = "skipped";

// A run that ended well or had nothing to do.
inline bool UserdataSucceeded(std::string_view status) {
  return status == UserdataSuccess || status == UserdataSkipped;
}

// The outcome of one userdata run, seen by the post-execution hooks and reported to the host.
struct UserdataResult {
  std::string Status;  // one of the statuses above
  int64_t ExitCode = 0;
  std::string Output;
  bool Executed = false;  // the runner tried to start the script
};

using UserdataPreExecutionHook = std::function<vmcommon::Result<void>(const UserdataExecution&)>;
using UserdataPostExecutionHook =
    std::function<void(const UserdataExecution&, const UserdataResult&)>;

// A pre-execution hook's veto: a hook returns an error wrapping this one to skip the run.
inline const vmcommon::Error ErrSkipUserdataExecution{"skip userdata execution"};

}  // namespace vmtools::vm
