#pragma once

#include <sys/socket.h>

#include "result.h"
#include "unique_fd.h"

// Descriptors that no child inherits: close-on-exec from birth where the system can make them so
// (pipe2, SOCK_CLOEXEC, accept4 on Linux), else set at once after (fcntl on macOS, where the
// spawner closes all but a child's standard streams as well, so the moment between the two
// calls leaks nothing).
namespace vmcommon {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec. Errors read "pipe: <reason>".
Result<Pipe> MakePipe();

// A socket of `family` and `type` (SOCK_STREAM, SOCK_DGRAM), close-on-exec. Errors read
// "socket: <reason>".
Result<UniqueFd> MakeSocket(int family, int type);

// The next connection waiting on the listening socket `listenFd`, close-on-exec and
// non-blocking, with its peer's address in `peer`. An empty descriptor when there is none or
// accepting failed; errno then says which, for the caller to tell a passing shortage from a
// lasting fault.
UniqueFd Accept(int listenFd, sockaddr_storage& peer);

}  // namespace vmcommon
