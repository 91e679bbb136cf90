#pragma once

#include <ctime>
#include <string>

#include "record.h"

// The record for a person, and its outcome as an exit status.
namespace vmtools::status {

// Exit statuses of `kivo-vm-tools status`, as cloud-init's: the first-boot script finished with
// success or was skipped; it failed or timed out; its outcome is not known yet (or not when
// --timeout ran out); no daemon is running. A command line it does not understand: 64, as
// sysexits' EX_USAGE.
inline constexpr int ExitDone = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitWaiting = 2;
inline constexpr int ExitNoDaemon = 3;
inline constexpr int ExitUsage = 64;

// ExitDone, ExitFailed or ExitWaiting for the record's userdata.
[[gnu::cold]] int ExitStatus(const Record& record);

// A short summary, one line per part, no line wider than 80 columns: the agent, the first-boot
// script, the host link, the metadata service, the shares and the disk. Times are told relative
// to `now`; with `colour`, states are coloured with ANSI codes. Texts that came from the host
// are shown quoted and escaped when they hold anything a terminal would act on.
[[gnu::cold]] std::string Summary(const Record& record, std::time_t now, bool colour);

}  // namespace vmtools::status
