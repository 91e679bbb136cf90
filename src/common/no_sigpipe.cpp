/*
 * Sets SO_NOSIGPIPE on a socket; compiles to nothing where it is undefined.
 */
#include "no_sigpipe.h"

#include <sys/socket.h>

namespace vmcommon {

void SetNoSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

}  // namespace vmcommon
