/*
 * Carries messages between the guest and its host over a serial device. One thread reads the port,
 * feeds the bytes to a stream decoder and runs the callback for each message that has data; Send
 * encodes an envelope and writes it from the caller's thread. Both directions share one
 * descriptor, and a flag under portMutex says whether it is still open. newChannel picks the
 * device by run mode, and nothing is read until Start is called.
 */
#include "channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/eintr.h"
#include "common/format.h"
#include "decoder.h"
#include "utils/env.h"
#include "utils/log.h"

namespace vmtools::vm {
namespace {

using vmcommon::Error;
using Clock = std::chrono::steady_clock;

constexpr const char* daemonPort = "/dev/tty.virtio";
constexpr const char* agentPort = "/dev/tty.virtio1";
// A read that fails is retried after this pause, so that a host that reconnects is heard again.
constexpr std::chrono::seconds readRetryPause{1};
// At most one "Error reading message" line in this interval; the rest are counted.
constexpr std::chrono::seconds errorLogInterval{1};

// Keeps garbage on the stream from flooding the log.
class errorLimiter {
 public:
  // Errors at 0, 0.2, 0.5 and 1.3 seconds give two lines, the second ending in "(2 more errors not
  // shown)". A count still pending waits for the next error that is logged. There is no lock, as
  // the one limiter lives on the reader thread's stack.
  void Report(const std::string& text) {
    const auto now = Clock::now();
    if (logged && now - lastLogged < errorLogInterval) {
      ++suppressed;
      return;
    }
    std::string line = "Error reading message " + text;
    if (suppressed > 0) {
      line += fmt::format(" ({} more errors not shown)", suppressed);
    }
    utils::Log(line);
    logged = true;
    lastLogged = now;
    suppressed = 0;
  }

 private:
  bool logged = false;
  Clock::time_point lastLogged{};
  uint64_t suppressed = 0;
};

}  // namespace

std::string getPortName() { return utils::IsDaemonMode() ? daemonPort : agentPort; }

serialChannel::serialChannel(vmcommon::UniqueFd port, std::string portName,
                             MessageCallback callback, std::chrono::nanoseconds gap)
    : portFd(port.Release()),
      name(std::move(portName)),
      onMessageReceived(std::move(callback)),
      writeGap(gap) {}

// The reader closes the port when its loop ends, so after Join the port is still open only if
// Start was never called.
serialChannel::~serialChannel() {
  Join();
  std::lock_guard lock(portMutex);
  if (portOpen) {
    ::close(portFd);
    portOpen = false;
  }
}

void serialChannel::Start(vmcommon::CancelToken ctx) {
  // The thread keeps its own copy of the token but a bare pointer to the channel; the Join in the
  // destructor keeps that pointer valid.
  reader = std::thread([this, ctx] { listenForMessages(ctx); });
}

// Does nothing before Start or on a second call.
void serialChannel::Join() {
  if (reader.joinable()) {
    reader.join();
  }
}

vmcommon::Result<void> serialChannel::Send(const Envelope& envelope) {
  const std::string encoded = EncodeEnvelope(envelope);
  // Held for the whole send, pause included, so that messages go out whole and one at a time.
  std::lock_guard writeLock(writeMutex);
  std::this_thread::sleep_until(lastWrite + writeGap);
  vmcommon::Result<void> written = vmcommon::Ok();
  {
    // Taken only after the pause, so that a sleeping sender does not hold up the reader's close.
    // The order is writeMutex, then portMutex.
    std::lock_guard portLock(portMutex);
    if (!portOpen) {
      written = Error("write " + name + ": file already closed");
    } else {
      std::string_view rest = encoded;
      // A write may take fewer bytes than offered; the loop goes on from where it stopped.
      while (!rest.empty()) {
        const ssize_t n =
            vmcommon::RetryEintr([&] { return ::write(portFd, rest.data(), rest.size()); });
        if (n < 0) {
          written = Error(vmcommon::PathErrorText("write", name, errno));
          break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  // Set after a failed send too, so the next one also keeps the gap.
  lastWrite = Clock::now();
  return written;
}

void serialChannel::listenForMessages(const vmcommon::CancelToken& ctx) {
  auto decoder = std::make_unique<StreamDecoder>();
  errorLimiter errors;
  bool readFailing = false;
  std::array<char, 65536> buffer{};
  const auto sink = [&](StreamDecoder::Event event) {
    if (auto* message = std::get_if<KivoEngineMessage>(&event)) {
      // A message with null data is dropped without a log line.
      if (!message->Data.is_null()) {
        onMessageReceived(std::move(*message));
      }
    } else if (auto* error = std::get_if<Error>(&event)) {
      errors.Report(error->Text());
    }
  };
  // The token is looked at between reads, so a cancel takes effect once the current read returns.
  while (!ctx.Cancelled()) {
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::read(portFd, buffer.data(), buffer.size()); });
    if (n == 0) {
      utils::Log("End of stream, stopping reading");
      break;
    }
    if (n < 0) {
      // A host that went away (EIO on a terminal) may come back; wait for it quietly.
      if (!readFailing) {
        errors.Report(vmcommon::PathErrorText("read", name, errno));
        readFailing = true;
      }
      std::this_thread::sleep_for(readRetryPause);
      continue;
    }
    if (readFailing) {
      readFailing = false;
      // A fresh decoder, so that a message cut off by the failure is not joined to the first bytes
      // that follow it.
      decoder = std::make_unique<StreamDecoder>();
    }
    decoder->Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), sink);
  }
  // Waits for a write in progress before closing the descriptor; later sends find portOpen false
  // and fail with "file already closed".
  std::lock_guard lock(portMutex);
  ::close(portFd);
  portOpen = false;
}

std::shared_ptr<Channel> newChannel(MessageCallback onMessageReceived) {
  const std::string path = getPortName();
  if (path == agentPort) {
    struct stat st {};
    // Only a missing agent port gives the channel that does nothing. Any other stat error falls
    // through to open, whose failure ends the process.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      utils::Log("serial port does not exist; returning nil");
      return std::make_shared<noopChannel>();
    }
  }
  vmcommon::UniqueFd fd(::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  if (!fd) {
    utils::Logf("failed to open serial port: {}\n", vmcommon::PathErrorText("open", path, errno));
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): no other task runs yet
  }
  return std::make_shared<serialChannel>(std::move(fd), path, std::move(onMessageReceived));
}

}  // namespace vmtools::vm
