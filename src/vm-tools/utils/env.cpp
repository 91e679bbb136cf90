#include "env.h"

#include <cstdlib>

#include "common/format.h"
#include "constants.h"
#include "log.h"

namespace vmtools::utils {

std::optional<std::string> LookupEnv(const char* name) {
  // getenv is not thread-safe against setenv; the agent never changes its own environment.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing calls setenv
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

EnvData ProcessEnv() {
  EnvData env;
  const auto debug = vmcommon::ParseBool(LookupEnv("DEBUG").value_or("false"));
  if (debug) {
    env.Debug = *debug;
  } else {
    Log("DEBUG not set correctly; defaulting to false");
  }
  env.KivoVMToolsDir = LookupEnv("KIVO_VM_TOOLS_DIR").value_or("/Applications/kivo-vm-tools");
  return env;
}

std::string RunMode() { return LookupEnv("KIVO_MODE").value_or(constants::DaemonMode); }

bool IsDaemonMode() { return RunMode() == constants::DaemonMode; }

}  // namespace vmtools::utils
