#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The agent's settings: its environment variables, read here and nowhere else. Each is read,
// and a malformed value warned about, at the moment its reader is called: DEBUG,
// KIVO_VM_TOOLS_DIR and KIVO_HOST_RECONNECT once at start-up, KIVO_MODE at each call,
// KIVO_USERDATA_TIMEOUT at every userdata run.
namespace vmtools::utils {

struct EnvData {
  std::string KivoVMToolsDir;  // where resize_partition.sh lives; used unchanged
  bool Debug = false;          // log every inbound host message before dispatch
  // Reopen the host line when the host's end goes away and greet the host again when it is back;
  // off: reading ends at the end of the stream.
  bool HostReconnect = false;
};

// Reads DEBUG, then KIVO_VM_TOOLS_DIR, then KIVO_HOST_RECONNECT. Logs "DEBUG not set correctly;
// defaulting to false" when DEBUG is malformed, and "KIVO_HOST_RECONNECT not set correctly;
// defaulting to false" when KIVO_HOST_RECONNECT is set to a text that is no boolean.
EnvData ProcessEnv();

// The run modes: the root daemon (KIVO_MODE unset or exactly "daemon"), or the desktop agent
// (any other value); exactly "agent" is the agent that also sets the display's size.
enum class Mode : uint8_t { Daemon, Agent, OtherAgent };

struct RunModeSetting {
  Mode Kind = Mode::Daemon;
  std::string Text;  // KIVO_MODE as set (even empty), else "daemon"
};

// The run mode, read afresh at every call.
RunModeSetting RunMode();

// True for exactly "daemon" or KIVO_MODE unset.
bool IsDaemonMode();

// KIVO_USERDATA_TIMEOUT: zero (no time limit) when unset, empty, or not a positive duration,
// which is logged.
std::chrono::nanoseconds UserdataTimeout();

// KIVO_AUTOMATICALLY_SET_RESOLUTION: true when unset; a value that is no boolean is logged, in
// every run mode, and counts as true.
bool AutomaticallySetResolution();

// KIVO_VM_LOG_LEVEL as set; empty when unset.
std::string ServiceLogLevel();

// KIVO_METADATA_HOSTS as set; empty when unset.
std::string MetadataHostsSetting();

// TMPDIR as set; empty when unset.
std::string TempDir();

// PATH as set; empty when unset.
std::string SearchPath();

// Whether a terminal may be written to in colour as far as the environment says: NO_COLOR unset
// or empty, and TERM not "dumb".
bool ColourAllowed();

}  // namespace vmtools::utils
