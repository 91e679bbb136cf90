/*
 * Turns environment variables into typed settings, reading the environment afresh at each call and
 * caching nothing. Every reader goes through one lookup that keeps unset apart from empty, so each
 * picks its own default and decides what an empty value means. Malformed booleans and durations
 * are logged and replaced by a default, so callers have no error to handle.
 */
#include "utils/settings.h"

#include <cstdlib>

#include "common/format.h"
#include "utils/constants.h"
#include "utils/log.h"

namespace vmtools::utils {
namespace {

// The value of an environment variable; an empty value counts as set.
std::optional<std::string> lookupEnv(const char* name) {
  // getenv is not thread-safe against setenv; the agent never changes its own environment.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing calls setenv
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

EnvData ProcessEnv() {
  EnvData env;
  // Unset becomes the text "false" and parses quietly; an empty DEBUG goes to the parser as it
  // stands.
  const auto debug = vmcommon::ParseBool(lookupEnv("DEBUG").value_or("false"));
  if (debug) {
    env.Debug = *debug;
  } else {
    Log("DEBUG not set correctly; defaulting to false");
  }
  env.KivoVMToolsDir = lookupEnv("KIVO_VM_TOOLS_DIR").value_or("/Applications/kivo-vm-tools");
  // Unset means off and says nothing; any set value, the empty text included, must be a boolean.
  if (const auto reconnect = lookupEnv("KIVO_HOST_RECONNECT")) {
    const auto parsed = vmcommon::ParseBool(*reconnect);
    if (parsed) {
      env.HostReconnect = *parsed;
    } else {
      Log("KIVO_HOST_RECONNECT not set correctly; defaulting to false");
    }
  }
  return env;
}

RunModeSetting RunMode() {
  // Starts as Daemon, so only the other two cases change Kind. The comparison is exact: an empty
  // KIVO_MODE is neither text and gives OtherAgent.
  RunModeSetting mode{Mode::Daemon, lookupEnv("KIVO_MODE").value_or(DaemonMode)};
  if (mode.Text == AgentMode) {
    mode.Kind = Mode::Agent;
  } else if (mode.Text != DaemonMode) {
    mode.Kind = Mode::OtherAgent;
  }
  return mode;
}

bool IsDaemonMode() { return RunMode().Kind == Mode::Daemon; }

std::chrono::nanoseconds UserdataTimeout() {
  const auto value = lookupEnv("KIVO_USERDATA_TIMEOUT");
  if (!value || value->empty()) {
    return {};
  }
  auto parsed = vmcommon::ParseDuration(*value);
  // Zero is the value for no limit, so "0s" or a negative duration is handled like malformed text:
  // logged, then no limit.
  if (parsed && parsed->count() > 0) {
    return *parsed;
  }
  Logf("Invalid KIVO_USERDATA_TIMEOUT {}; running without a timeout\n", vmcommon::Quote(*value));
  return {};
}

bool AutomaticallySetResolution() {
  const auto flag =
      vmcommon::ParseBool(lookupEnv("KIVO_AUTOMATICALLY_SET_RESOLUTION").value_or("1"));
  if (flag) {
    return *flag;
  }
  Logf("Could not parse automatically set resolution flag, defaulting to true: {}",
       flag.error().Text());
  return true;
}

std::string ServiceLogLevel() { return lookupEnv("KIVO_VM_LOG_LEVEL").value_or(""); }

std::string MetadataHostsSetting() { return lookupEnv("KIVO_METADATA_HOSTS").value_or(""); }

std::string TempDir() { return lookupEnv("TMPDIR").value_or(""); }

std::string SearchPath() { return lookupEnv("PATH").value_or(""); }

bool ColourAllowed() {
  const auto term = lookupEnv("TERM");
  return lookupEnv("NO_COLOR").value_or("").empty() && !(term && *term == "dumb");
}

}  // namespace vmtools::utils
