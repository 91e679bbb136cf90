#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/unique_fd.h"

namespace testkit {

// A connected pair of stream sockets standing in for a serial line: the agent's end and the
// host's. Both are closed on exec (portably: macOS has no SOCK_CLOEXEC).
struct SocketPair {
  vmcommon::UniqueFd agent, host;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    agent.Reset(fds[0]);
    host.Reset(fds[1]);
  }
};

}  // namespace testkit
