// The serial channel's recovering line: when the host's end goes away (an end of stream, a read
// error that says the line is gone, a hang-up, or a write that the host does not drain), the
// reader closes the device, reopens it with back-off and tells the line's owner, who greets the
// host again. Only a channel built with ReconnectOptions::Enabled runs any of this.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/cancel.h"
#include "common/eintr.h"
#include "common/format.h"
#include "host_link/channel.h"
#include "host_link/channel_internal.h"
#include "host_link/decoder.h"
#include "host_link/read_error_limiter.h"
#include "host_link/serial_device.h"
#include "utils/log.h"

namespace vmtools::host_link {
namespace {

using vmcommon::Error;
using Clock = std::chrono::steady_clock;

// A read error that says the line is gone takes it down; any other is taken for a passing
// fault, as on a line that does not recover: logged once and tried again after a pause.
using channel_internal::heldErrorsFlush;
using channel_internal::logAll;
using channel_internal::readRetryPause;
constexpr const char* endOfStream = "end of stream";
constexpr const char* hangUp = "hang-up";

// The errors with which a terminal says that its other end is gone.
bool lineGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE; }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int pollMillis(std::chrono::nanoseconds wait) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(millis, 0, 60'000));
}

struct boundedWrite {
  vmcommon::Result<void> Written = vmcommon::Ok();
  // Set when the write says that the line is down: the reader is to take it down.
  std::optional<std::string> DownReason;
};

// Writes all of `data` to the non-blocking `fd`, giving up when the host has made room for none
// of the rest within `limit` of the start.
boundedWrite writeWithin(int fd, std::string_view data, std::chrono::nanoseconds limit,
                         const std::string& name) {
  const auto deadline = Clock::now() + limit;
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = vmcommon::RetryEintr([&] { return ::write(fd, rest.data(), rest.size()); });
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      std::string text = vmcommon::PathErrorText("write", name, err);
      if (lineGone(err)) {
        return {Error::Wrap(text, ErrHostLineDown), text};
      }
      return {Error(std::move(text)), std::nullopt};
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      std::string text =
          fmt::format("write {}: the host did not read for {} ({} of {} bytes written)", name,
                      vmcommon::FormatDuration(limit), data.size() - rest.size(), data.size());
      return {Error(text), text};
    }
    pollfd writable{fd, POLLOUT, 0};
    vmcommon::RetryEintr([&] { return ::poll(&writable, 1, pollMillis(left)); });
  }
  return {};
}

// The length of an outage as the log shows it: whole seconds.
std::string outage(Clock::duration length) {
  return vmcommon::FormatDuration(
      std::chrono::round<std::chrono::seconds>(std::max(length, Clock::duration::zero())));
}

}  // namespace

vmcommon::Result<void> serialChannel::sendRecovering(const std::string& encoded) {
  const auto lineDown = [&] {
    return Error::Wrap("write " + name + ": " + ErrHostLineDown.Text(), ErrHostLineDown);
  };
  std::lock_guard writeLock(writeMutex);
  {
    // Fails at once: no pause while the line is down.
    std::lock_guard portLock(portMutex);
    if (!port) {
      return lineDown();
    }
  }
  std::this_thread::sleep_until(lastWrite + writeGap);
  boundedWrite write;
  uint64_t line = 0;
  {
    std::lock_guard portLock(portMutex);
    if (!port) {
      return lineDown();
    }
    line = lineNumber;
    write = writeWithin(port.Get(), encoded, reconnect.WriteLimit, name);
  }
  lastWrite = Clock::now();
  if (write.DownReason) {
    requestDown(*write.DownReason, line);
  }
  return std::move(write.Written);
}

void serialChannel::requestDown(const std::string& reason, uint64_t line) {
  {
    std::lock_guard lock(downMutex);
    if (downRequest.empty()) {
      downRequest = reason;
      downRequestLine = line;
    }
  }
  const char one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite.Get(), &one, 1);
}

void serialChannel::listenAndRecover(const vmcommon::CancelToken& ctx) {
  // A reader waiting in poll, for bytes or for the line, ends when the process stops.
  vmcommon::CancelCallback wakeOnCancel(ctx, [this] {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite.Get(), &one, 1);
  });
  auto decoder = std::make_unique<StreamDecoder>();
  std::string firstBytes;
  while (!ctx.Cancelled()) {
    const std::optional<std::string> reason = readUntilDown(ctx, decoder, firstBytes);
    if (!reason) {
      break;
    }
    const auto downAt = Clock::now();
    takeDown(*reason);
    firstBytes.clear();
    if (!waitForLine(ctx, *reason, firstBytes)) {
      break;
    }
    utils::Logf("Host line back after {}\n", outage(Clock::now() - downAt));
    if (decoder->InValue()) {
      utils::Log("Dropped the part of a message that came before the host line went down");
    }
    decoder = std::make_unique<StreamDecoder>();
    if (listener.onLineBack) {
      listener.onLineBack();
    }
  }
  std::lock_guard lock(portMutex);
  if (port) {
    releaseExclusiveHold(port.Get());
    port.Reset();
  }
}

std::optional<std::string> serialChannel::readUntilDown(const vmcommon::CancelToken& ctx,
                                                        std::unique_ptr<StreamDecoder>& decoder,
                                                        const std::string& firstBytes) {
  readErrorLimiter errors;
  bool readFailing = false;
  std::array<char, 65536> buffer{};
  const auto sink = [&](StreamDecoder::Event event) {
    channel_internal::deliver(event, listener.onMessage, errors);
  };
  const auto down = [&](std::string reason) -> std::optional<std::string> {
    logAll(errors.FlushAll());
    return reason;
  };
  if (!firstBytes.empty()) {
    decoder->Feed(firstBytes, sink);
  }
  while (!ctx.Cancelled()) {
    std::array<pollfd, 2> fds{pollfd{port.Get(), POLLIN, 0}, pollfd{wakeRead.Get(), POLLIN, 0}};
    const int timeout = errors.Holding() ? pollMillis(heldErrorsFlush) : -1;
    if (vmcommon::RetryEintr([&] { return ::poll(fds.data(), fds.size(), timeout); }) == 0) {
      // Error lines held back by a burst are counted once the stream calms down.
      logAll(errors.Flush(Clock::now()));
      continue;
    }
    if (fds[1].revents != 0) {
      std::array<char, 64> drained{};
      [[maybe_unused]] const ssize_t n = ::read(wakeRead.Get(), drained.data(), drained.size());
      std::string requested;
      {
        std::lock_guard lock(downMutex);
        requested.swap(downRequest);
        // A request about a line that has been replaced since is answered already.
        if (downRequestLine != lineNumber) {
          requested.clear();
        }
      }
      if (!requested.empty()) {
        return down(std::move(requested));
      }
      continue;
    }
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::read(port.Get(), buffer.data(), buffer.size()); });
    if (n == 0) {
      return down(endOfStream);
    }
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
          return down(hangUp);
        }
        continue;
      }
      if (lineGone(err)) {
        return down(vmcommon::PathErrorText("read", name, err));
      }
      if (!readFailing) {
        utils::Log("Error reading message " + vmcommon::PathErrorText("read", name, err));
        readFailing = true;
      }
      vmcommon::SleepFor(ctx, readRetryPause);
      continue;
    }
    if (readFailing) {
      readFailing = false;
      decoder = std::make_unique<StreamDecoder>();
    }
    decoder->Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), sink);
    logAll(errors.Flush(Clock::now()));
  }
  return std::nullopt;
}

void serialChannel::takeDown(const std::string& reason) {
  {
    std::lock_guard lock(portMutex);
    // The exclusive hold goes first: Linux keeps it on a terminal whose other side stays open,
    // and it would refuse our own next open.
    releaseExclusiveHold(port.Get());
    port.Reset();
  }
  {
    // Answered by this: a writer that gave up meanwhile asks for nothing more.
    std::lock_guard lock(downMutex);
    downRequest.clear();
  }
  utils::Logf("Host line down: {}; waiting for it to come back\n", reason);
  if (listener.onLineDown) {
    listener.onLineDown();
  }
}

bool serialChannel::waitForLine(const vmcommon::CancelToken& ctx, const std::string& downReason,
                                std::string& firstBytes) {
  std::chrono::nanoseconds pause = reconnect.FirstPause;
  std::string lastReason = downReason;
  std::array<char, 65536> buffer{};
  for (;;) {
    if (!vmcommon::SleepFor(ctx, pause)) {
      return false;
    }
    pause = std::min(pause * 2, reconnect.MaxPause);
    errno = 0;
    vmcommon::UniqueFd fd = reconnect.Reopen ? reconnect.Reopen() : vmcommon::UniqueFd();
    std::string reason;
    if (!fd) {
      reason = vmcommon::PathErrorText("open", name, errno);
    } else {
      setNonBlocking(fd.Get());
      // A line that opens but ends at once, as a console without its host end may, is still
      // down; a silent one is up.
      pollfd readable{fd.Get(), POLLIN, 0};
      if (vmcommon::RetryEintr([&] {
            return ::poll(&readable, 1, static_cast<int>(reconnect.OpenProbe.count()));
          }) > 0) {
        const ssize_t n =
            vmcommon::RetryEintr([&] { return ::read(fd.Get(), buffer.data(), buffer.size()); });
        if (n > 0) {
          firstBytes.assign(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0) {
          reason = endOfStream;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          reason = vmcommon::PathErrorText("read", name, errno);
        } else if ((readable.revents & (POLLHUP | POLLERR)) != 0) {
          reason = hangUp;
        }
      }
    }
    if (reason.empty()) {
      std::lock_guard lock(portMutex);
      port = std::move(fd);
      ++lineNumber;
      return true;
    }
    if (fd) {
      releaseExclusiveHold(fd.Get());
    }
    // One line per reason, however many tries it takes.
    if (reason != lastReason) {
      utils::Logf("Host line still down: {}\n", reason);
      lastReason = reason;
    }
  }
}

}  // namespace vmtools::host_link
