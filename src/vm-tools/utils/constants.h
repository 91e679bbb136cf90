#pragma once

namespace vmtools::utils {

// Run mode of the root daemon; also the run mode when KIVO_MODE is unset.
inline constexpr const char* DaemonMode = "daemon";
// Run mode of the agent in the logged-in user's desktop.
inline constexpr const char* AgentMode = "agent";
// Key of the disk size in the payload of an inbound "vm_repartition".
inline constexpr const char* KivoEngineArgDiskSizeGB = "diskSizeGB";

}  // namespace vmtools::utils
