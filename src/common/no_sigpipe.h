#pragma once

// Writing to a socket whose peer has gone.
namespace vmcommon {

// Makes writes to the socket `fd` fail with EPIPE instead of raising SIGPIPE, where the system
// has a socket option for it (SO_NOSIGPIPE, macOS). Linux has none: there each send asks for it
// (MSG_NOSIGNAL).
void SetNoSigpipe(int fd);

}  // namespace vmcommon
