#pragma once

#include <csignal>

// SIGINT and SIGTERM, taken by a thread that waits for them (sigwait) instead of by a handler.
namespace vmcommon {

// Blocks SIGINT and SIGTERM, so that they wait in the kernel's pending set (a one-place queue per
// signal) until WaitForStopSignal takes one, and ignores SIGPIPE, so that a peer that goes away
// costs a write error, not the process. Call before any thread starts, so that every thread
// inherits the mask and none of them is ended by the signals; children get the defaults back
// (the spawner's POSIX_SPAWN_SETSIGMASK and SETSIGDEF). Returns the set of the two.
sigset_t BlockStopSignals();

// Whether a stop signal of `set` waits in the pending set (it stays there for WaitForStopSignal).
bool StopSignalPending(const sigset_t& set);

// Waits for a signal of `set` and returns it.
int WaitForStopSignal(const sigset_t& set);

}  // namespace vmcommon
