#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

// One daemon at a time. Two daemons would both add the link-local address, both open the host's
// device (root is not kept out by its exclusive hold) and split the host's byte stream between
// them, so that a userdata script could go to the one started by mistake. The daemon holds an
// advisory lock (flock) on a file for its whole life; the kernel drops it when the process ends,
// however it ends, so a crash leaves no stale lock behind.
namespace vmtools::agent {

// The lock file; it holds the pid of the daemon that holds the lock.
inline constexpr const char* DaemonLockPath = "/var/run/kivo/daemon.lock";

// Exit statuses of a daemon that does not start: another one holds the lock (sysexits'
// EX_TEMPFAIL: launchd starts it again later); the lock cannot be taken at all (EX_CANTCREAT).
// Neither is 1, which stands for a serial device that cannot be opened.
inline constexpr int ExitDaemonRunning = 75;
inline constexpr int ExitNoDaemonLock = 73;

// The error of TakeDaemonLock when another process holds the lock.
inline const vmcommon::Error ErrDaemonRunning{"another daemon is running"};

// Takes the lock at `path` without waiting, and writes this process's pid into the file. The
// folder is made as for the status record; the file is root's alone (0600), so that no other
// user can take the lock and keep the daemon from starting. The descriptor is closed on exec, so
// no child keeps the lock after the daemon. Errors: ErrDaemonRunning wrapped in a text naming
// the holder's pid, or why the lock could not be taken; both name the path.
vmcommon::Result<vmcommon::UniqueFd> TakeDaemonLock(const std::string& path);

}  // namespace vmtools::agent
