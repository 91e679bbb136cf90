/*
 * Readies a terminal device node as the line to the host: narrows who may open it, opens it, and
 * takes or drops an exclusive hold on the open descriptor. Failures to restrict or to take the
 * hold are just logged, while a failed open reaches the caller through errno. The functions share
 * no state.
 */
#include "host_link/serial_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "utils/log.h"

namespace vmtools::host_link {

// Swaps the prefix of the file name alone: in "/dev/tty.virtio" the name starts at 5, giving
// "/dev/" + "cu." + "virtio". A path without a slash is all name.
std::string calloutTwin(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  if (path.compare(name, 4, "tty.") != 0) {
    return {};
  }
  return path.substr(0, name) + "cu." + path.substr(name + 4);
}

void restrictToRoot(const std::string& path) {
  const std::string twin = calloutTwin(path);
  for (const std::string& node : {path, twin}) {
    if (node.empty()) {
      continue;
    }
    if (::chmod(node.c_str(), 0600) != 0) {
      // A line without a twin, or no node at all: the open says what is wrong with the device.
      if (errno != ENOENT) {
        utils::Logf("failed to restrict serial port: {}\n",
                    vmcommon::PathErrorText("chmod", node, errno));
      }
      continue;
    }
    // A group of -1 leaves the node's group as it is; mode 0600 already gives that group nothing.
    if (::chown(node.c_str(), 0, static_cast<gid_t>(-1)) != 0) {
      utils::Logf("failed to restrict serial port: {}\n",
                  vmcommon::PathErrorText("chown", node, errno));
    }
  }
}

vmcommon::UniqueFd openSerialDevice(const std::string& path, const openFunction& open) {
  const int flags = O_RDWR | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  vmcommon::UniqueFd fd(open ? open(path.c_str(), flags) : ::open(path.c_str(), flags));
  if (!fd) {
    return fd;
  }
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    // Closing the descriptor may change errno, so the fcntl failure is saved and put back for the
    // caller.
    const int failure = errno;
    fd.Reset();
    errno = failure;
  }
  return fd;
}

void holdExclusively(int fd, const std::string& path) {
  if (::ioctl(fd, TIOCEXCL) != 0) {
    utils::Logf("failed to hold serial port exclusively: {}\n",
                vmcommon::PathErrorText("ioctl TIOCEXCL", path, errno));
  }
}

void releaseExclusiveHold(int fd) { ::ioctl(fd, TIOCNXCL); }

}  // namespace vmtools::host_link
