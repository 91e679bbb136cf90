/*
 * Runs sw_vers, logs what came back, and turns it into a version or an error, behind a replaceable
 * function object that starts out as the real probe.
 */
#include "os_version.h"

#include "exec.h"
#include "log.h"

namespace vmtools::utils {

std::function<vmcommon::Result<std::string>()> getOSVersion = GetOSVersion;

vmcommon::Result<std::string> GetOSVersion() {
  ExecResult result = Exec("sw_vers", {"-productVersion"});
  Logf("Exit Code: {}\nStdout: {}\nStderr: {}\n", result.ExitCode, result.Stdout, result.Stderr);
  if (result.ExitCode != 0 || result.Err) {
    // An error from Exec itself wins over the exit status.
    return result.Err.value_or(vmcommon::Error("exit status " + std::to_string(result.ExitCode)));
  }
  std::string version = std::move(result.Stdout);
  if (!version.empty() && version.back() == '\n') {
    version.pop_back();
  }
  return version;
}

}  // namespace vmtools::utils
