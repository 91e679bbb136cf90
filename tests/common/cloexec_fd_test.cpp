/*
 * Checks, on real pipes and loopback sockets, that new descriptors are marked close-on-exec, so
 * that a program started later by exec does not inherit them. The socket tests share a listener
 * helper and run on one thread, letting the kernel's queue hold the connection until it is
 * accepted. Failures are checked too: an error text from MakeSocket, and an empty descriptor with
 * errno from Accept.
 */
#include "common/cloexec_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vmcommon {
namespace {

// Close-on-exec is a flag of the descriptor (F_GETFD), while non-blocking is a status flag of the
// open file (F_GETFL), hence two different commands.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A socket listening on a free port of 127.0.0.1, and its address.
struct loopbackListener {
  UniqueFd fd;
  sockaddr_in address{};
};

// gtest's ASSERT macros cannot be used in a function that returns a value, so a failed socket
// gives back an empty fd, which the callers assert on.
loopbackListener listenOnLoopback() {
  loopbackListener listener;
  auto socket = MakeSocket(AF_INET, SOCK_STREAM);
  EXPECT_TRUE(socket) << socket.error().Text();
  if (!socket) {
    return listener;
  }
  listener.fd = std::move(*socket);
  listener.address.sin_family = AF_INET;
  listener.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* address = reinterpret_cast<sockaddr*>(&listener.address);
  socklen_t length = sizeof listener.address;
  // The port is still 0 from the initialiser, so the kernel picks a free one; getsockname below
  // then writes the real port into the address that clients connect to.
  EXPECT_EQ(::bind(listener.fd.Get(), address, length), 0);
  EXPECT_EQ(::listen(listener.fd.Get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.fd.Get(), address, &length), 0);
  return listener;
}

TEST(CloexecFd, PipeEndsAreCloseOnExec) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error().Text();
  EXPECT_TRUE(closeOnExec(pipe->read.Get()));
  EXPECT_TRUE(closeOnExec(pipe->write.Get()));
  ASSERT_EQ(::write(pipe->write.Get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(pipe->read.Get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

// A connection over loopback: the listening and the connecting socket, and the accepted one,
// which is non-blocking as well and names its peer.
TEST(CloexecFd, SocketsAndAcceptedConnectionsAreCloseOnExec) {
  const loopbackListener listener = listenOnLoopback();
  ASSERT_TRUE(listener.fd);
  auto client = MakeSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(client) << client.error().Text();
  // Completes without an accept, because the listener's backlog has room for one connection.
  ASSERT_EQ(::connect(client->Get(), reinterpret_cast<const sockaddr*>(&listener.address),
                      sizeof listener.address),
            0);
  sockaddr_in clientAddress{};
  socklen_t length = sizeof clientAddress;
  ASSERT_EQ(::getsockname(client->Get(), reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);

  sockaddr_storage peer{};
  const UniqueFd accepted = Accept(listener.fd.Get(), peer);
  ASSERT_TRUE(accepted) << errno;
  EXPECT_TRUE(closeOnExec(listener.fd.Get()));
  EXPECT_TRUE(closeOnExec(client->Get()));
  EXPECT_TRUE(closeOnExec(accepted.Get()));
  EXPECT_TRUE(nonBlocking(accepted.Get()));
  // The family is asserted first, as the cast below is right only for an IPv4 address.
  ASSERT_EQ(peer.ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port, clientAddress.sin_port);
}

TEST(CloexecFd, SocketErrorsNameTheCall) {
  // -1 is no address family, so the socket call itself fails.
  auto socket = MakeSocket(-1, SOCK_STREAM);
  ASSERT_FALSE(socket);
  EXPECT_TRUE(socket.error().Text().starts_with("socket: ")) << socket.error().Text();
}

// Nothing waiting on a non-blocking listener: no descriptor, and errno says to try later.
TEST(CloexecFd, AcceptWithNothingWaitingLeavesErrno) {
  const loopbackListener listener = listenOnLoopback();
  ASSERT_TRUE(listener.fd);
  // Without this flag the accept would block for ever, as no client connects.
  ASSERT_EQ(::fcntl(listener.fd.Get(), F_SETFL, O_NONBLOCK), 0);
  sockaddr_storage peer{};
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  const UniqueFd accepted = Accept(listener.fd.Get(), peer);
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
}

}  // namespace
}  // namespace vmcommon
