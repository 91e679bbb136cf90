#include "host_link/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/cloexec_fd.h"
#include "common/eintr.h"
#include "common/format.h"
#include "common/write_all.h"
#include "host_link/channel_internal.h"
#include "host_link/decoder.h"
#include "host_link/read_error_limiter.h"
#include "host_link/serial_device.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace vmtools::host_link {
namespace {

using vmcommon::Error;
using Clock = std::chrono::steady_clock;

constexpr const char* daemonPort = "/dev/tty.virtio";
constexpr const char* agentPort = "/dev/tty.virtio1";
using channel_internal::heldErrorsFlush;
using channel_internal::logAll;
using channel_internal::readRetryPause;
// An agent whose device another session holds tries again after this pause.
constexpr std::chrono::seconds busyRetryPause{1};

// Waits up to `timeout` for bytes to read; false when none came.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd wanted{fd, POLLIN, 0};
  return vmcommon::RetryEintr(
             [&] { return ::poll(&wanted, 1, static_cast<int>(timeout.count())); }) != 0;
}

}  // namespace

std::string getPortName() { return utils::IsDaemonMode() ? daemonPort : agentPort; }

serialChannel::serialChannel(vmcommon::UniqueFd device, std::string portName,
                             std::chrono::nanoseconds gap, ReconnectOptions reconnectOptions)
    : port(std::move(device)),
      name(std::move(portName)),
      writeGap(gap),
      reconnect(std::move(reconnectOptions)) {
  if (!reconnect.Enabled) {
    return;
  }
  // The recovering reader waits in poll, so that a writer that gives up can wake it; the device
  // is non-blocking, so that such a write can give up at all.
  if (auto wake = vmcommon::MakePipe(); wake) {
    wakeRead = std::move(wake->read);
    wakeWrite = std::move(wake->write);
    ::fcntl(wakeWrite.Get(), F_SETFL, O_NONBLOCK);
  }
  if (port) {
    ::fcntl(port.Get(), F_SETFL, ::fcntl(port.Get(), F_GETFL) | O_NONBLOCK);
  }
}

// The device closes with `port`, once the reader has ended.
serialChannel::~serialChannel() { Join(); }

void serialChannel::Start(const vmcommon::CancelToken& ctx, LineListener lineListener) {
  listener = std::move(lineListener);
  if (reconnect.Enabled) {
    reader = std::thread([this, ctx] { listenAndRecover(ctx); });
    return;
  }
  reader = std::thread([this, ctx] { listenForMessages(ctx); });
}

void serialChannel::Join() {
  if (reader.joinable()) {
    reader.join();
  }
}

vmcommon::Result<void> serialChannel::Send(const Envelope& envelope) {
  const std::string encoded = EncodeEnvelope(envelope);
  if (reconnect.Enabled) {
    return sendRecovering(encoded);
  }
  std::lock_guard writeLock(writeMutex);
  std::this_thread::sleep_until(lastWrite + writeGap);
  vmcommon::Result<void> written = vmcommon::Ok();
  {
    std::lock_guard portLock(portMutex);
    if (!port) {
      written = Error("write " + name + ": file already closed");
    } else {
      written = vmcommon::WriteAll(port.Get(), encoded, name);
    }
  }
  lastWrite = Clock::now();
  return written;
}

void serialChannel::listenForMessages(const vmcommon::CancelToken& ctx) {
  auto decoder = std::make_unique<StreamDecoder>();
  readErrorLimiter errors;
  bool readFailing = false;
  std::array<char, 65536> buffer{};
  const auto sink = [&](StreamDecoder::Event event) {
    channel_internal::deliver(event, listener.onMessage, errors);
  };
  while (!ctx.Cancelled()) {
    // Error lines held back by a burst are counted in the log once the stream calms down, even
    // when no other error follows.
    if (errors.Holding() && !readable(port.Get(), heldErrorsFlush)) {
      logAll(errors.Flush(Clock::now()));
      continue;
    }
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::read(port.Get(), buffer.data(), buffer.size()); });
    if (n == 0) {
      logAll(errors.FlushAll());
      if (decoder->InValue()) {
        utils::Log("Error reading message unexpected EOF");
      } else {
        utils::Log("End of stream, stopping reading");
      }
      break;
    }
    if (n < 0) {
      // A host that went away (EIO on a terminal) may come back; wait for it quietly. This
      // line is not held back by a burst of decoding errors.
      if (!readFailing) {
        utils::Log("Error reading message " + vmcommon::PathErrorText("read", name, errno));
        readFailing = true;
      }
      std::this_thread::sleep_for(readRetryPause);
      continue;
    }
    if (readFailing) {
      readFailing = false;
      decoder = std::make_unique<StreamDecoder>();
    }
    decoder->Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), sink);
    logAll(errors.Flush(Clock::now()));
  }
  std::lock_guard lock(portMutex);
  releaseExclusiveHold(port.Get());
  port.Reset();
}

void serialChannel::Release() {
  // A writer blocked on a host that does not read holds the lock for good, and the process must
  // still end: then the hold ends with the process, at the device's last close.
  std::unique_lock lock(portMutex, std::try_to_lock);
  if (lock.owns_lock() && port) {
    releaseExclusiveHold(port.Get());
  }
}

std::shared_ptr<Channel> newChannel(const std::function<bool()>& stopRequested, bool reconnect) {
  const std::string path = getPortName();
  if (path == agentPort) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      utils::Log("serial port does not exist; returning nil");
      return std::make_shared<noopChannel>();
    }
  }
  // The device nodes are readable and writable by every local user. The daemon's own line carries
  // the metadata and the userdata script with its secrets: its nodes become root's before the
  // first open, so that nobody can take the line while the daemon is down (a restart). The agent's
  // device stays open to the console user's agent.
  if (path == daemonPort) {
    restrictToRoot(path);
  }
  vmcommon::UniqueFd fd = openSerialDevice(path);
  // With fast user switching every desktop session runs an agent, and only one may have the
  // device: the others wait for it, quietly, and the next one takes over when the holder ends.
  // Whoever holds the device's callout twin keeps it busy the same way.
  bool waiting = false;
  while (!fd && errno == EBUSY && path == agentPort) {
    if (!waiting) {
      utils::Logf("serial port {} is held by another session; waiting for it\n", path);
      waiting = true;
    }
    if (stopRequested && stopRequested()) {
      return nullptr;
    }
    std::this_thread::sleep_for(busyRetryPause);
    fd = openSerialDevice(path);
  }
  if (!fd) {
    utils::Logf("failed to open serial port: {}\n", vmcommon::PathErrorText("open", path, errno));
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): no other task runs yet
  }
  // No other process may read the host's messages or write as the guest.
  holdExclusively(fd.Get(), path);
  if (waiting) {
    utils::Logf("serial port {} is free; taking it over\n", path);
  }
  ReconnectOptions recovery;
  recovery.Enabled = reconnect;
  // Opened again as at start-up: root's alone for the daemon, never our controlling terminal,
  // held exclusively.
  recovery.Reopen = [path] {
    if (path == daemonPort) {
      restrictToRoot(path);
    }
    vmcommon::UniqueFd again = openSerialDevice(path);
    if (again) {
      holdExclusively(again.Get(), path);
    }
    return again;
  };
  return std::make_shared<serialChannel>(std::move(fd), path, defaultWriteGap, std::move(recovery));
}

}  // namespace vmtools::host_link
