#pragma once

#include <functional>
#include <string>

#include "common/unique_fd.h"

// Opening the host's serial device as Darwin's terminals need it. Each /dev/tty.NAME node has a
// callout twin, /dev/cu.NAME, on the same line: while one of the two is open, a blocking open of
// the other waits and a non-blocking one fails with EBUSY; and the first terminal that a session
// leader without one opens, unless with O_NOCTTY, becomes its controlling terminal.
namespace vmtools::host_link {

// How a node is opened: ::open by default; tests put in Darwin's answers where Linux differs.
using openFunction = std::function<int(const char* path, int flags)>;

// The callout twin of a /dev/tty.NAME node ("/dev/cu.virtio" for "/dev/tty.virtio"), found
// beside it; "" when the file name does not begin with "tty.".
std::string calloutTwin(const std::string& path);

// Makes the node at `path` and its callout twin root's alone (owner root, mode 0600), so that no
// other user can open either, also while the daemon is down. A missing twin is fine; other
// failures are logged and the caller goes on.
void restrictToRoot(const std::string& path);

// Opens the node for reading and writing: never as our controlling terminal (a hang-up of the
// line must not send SIGHUP, and no command we start may reach the line as /dev/tty);
// close-on-exec; without waiting, so that a twin held by another answers EBUSY at once rather than
// hanging the open. The descriptor returned blocks again, as the reader needs. An empty
// descriptor, with errno set, on failure.
vmcommon::UniqueFd openSerialDevice(const std::string& path, const openFunction& open = {});

// Holds the open terminal exclusively: later opens fail with EBUSY, except for root. A failure
// is logged.
void holdExclusively(int fd, const std::string& path);

// Lets the next process open the terminal. macOS drops the hold at the last close anyway; Linux
// keeps it on a pseudo-terminal whose other side stays open.
void releaseExclusiveHold(int fd);

}  // namespace vmtools::host_link
