#pragma once

// The exit statuses of the commands for people and scripts, as cloud-init's: the first-boot
// script finished with success or was skipped; it failed or timed out; its outcome is not known
// yet (or not when --timeout ran out); no daemon is running. A command line a command does not
// understand: 64, as sysexits' EX_USAGE.
namespace vmtools::cli {

inline constexpr int ExitDone = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitWaiting = 2;
inline constexpr int ExitNoDaemon = 3;
inline constexpr int ExitUsage = 64;

}  // namespace vmtools::cli
