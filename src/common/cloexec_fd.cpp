/*
 * Opens pipes and sockets and hands each new descriptor to a UniqueFd. Where the platform offers a
 * flag for it, close-on-exec is set by the creating call itself; elsewhere setCloseOnExec follows.
 */
#include "cloexec_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"

namespace vmcommon {
namespace {

// For systems that cannot create a descriptor close-on-exec.
[[maybe_unused]] void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Result<Pipe> MakePipe() {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) {
    return Error("pipe: " + ErrnoText(errno));
  }
  setCloseOnExec(fds[0]);
  setCloseOnExec(fds[1]);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error("pipe: " + ErrnoText(errno));
  }
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> MakeSocket(int family, int type) {
#ifdef SOCK_CLOEXEC
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(family, type, 0));
  // Runs fcntl only on a valid descriptor, so after a failure errno still holds socket's own
  // reason for the message below.
  if (fd) {
    setCloseOnExec(fd.Get());
  }
#endif
  if (!fd) {
    return Error("socket: " + ErrnoText(errno));
  }
  return fd;
}

UniqueFd Accept(int listenFd, sockaddr_storage& peer) {
  // In and out: accept reads the buffer's size here and overwrites it with the address's.
  socklen_t length = sizeof peer;
  auto* address = reinterpret_cast<sockaddr*>(&peer);
#ifdef SOCK_CLOEXEC
  return UniqueFd(::accept4(listenFd, address, &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
#else
  UniqueFd fd(::accept(listenFd, address, &length));
  if (fd) {
    setCloseOnExec(fd.Get());
    // F_SETFL replaces the status flags, so O_NONBLOCK is added to those already set.
    if (const int flags = ::fcntl(fd.Get(), F_GETFL); flags >= 0) {
      ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
    }
  }
  return fd;
#endif
}

}  // namespace vmcommon
