#pragma once

#include <chrono>

// launchd opens the log files of a job once and hands them over as standard output and error.
// When newsyslog renames such a file and puts an empty one in its place, a process that kept
// writing to its descriptor would fill the renamed file, and the new one would never grow nor
// rotate again. These calls let standard output and error follow their files instead.
namespace vmcommon {

// Notes which of standard output and error are regular files, by path and identity. Call once at
// start, before other threads write. Nothing is followed when neither is a regular file.
void FollowRotatedOutput(std::chrono::nanoseconds checkInterval = std::chrono::seconds(1));

// At most once per check interval: when a followed path now names another file, opens that file
// for appending (never creating it, never through a symbolic link) and puts it in place of the
// old descriptor. A path that is missing or cannot be opened keeps the old descriptor. Cheap
// between checks; safe from any thread.
void CheckRotatedOutput();

}  // namespace vmcommon
