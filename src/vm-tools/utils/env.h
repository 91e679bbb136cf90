#pragma once

#include <chrono>
#include <optional>
#include <string>

// Environment settings: the two read once at start-up, and the readers of the others.
namespace vmtools::utils {

struct EnvData {
  std::string KivoVMToolsDir;  // where resize_partition.sh lives; used unchanged
  bool Debug = false;          // log every inbound host message before dispatch
};

// Reads DEBUG, then KIVO_VM_TOOLS_DIR. Logs "DEBUG not set correctly; defaulting to false"
// when DEBUG is malformed.
EnvData ProcessEnv();

// The value of an environment variable; an empty value counts as set.
std::optional<std::string> LookupEnv(const char* name);

// The run mode: KIVO_MODE when set (even empty), else "daemon". Read afresh at every call.
std::string RunMode();

// True for exactly "daemon" or KIVO_MODE unset.
bool IsDaemonMode();

}  // namespace vmtools::utils
