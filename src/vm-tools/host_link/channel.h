#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "host_link/message.h"

namespace vmtools::host_link {

using MessageCallback = std::function<void(KivoEngineMessage)>;

// The line to the host: what the agent sends through, and what delivers the host's messages.
class Channel {
 public:
  virtual ~Channel() = default;
  // Encodes and writes one envelope; returns the write's error. Any task may call it.
  virtual vmcommon::Result<void> Send(const Envelope& envelope) = 0;
  // Starts handing the host's messages to `onMessageReceived`, one at a time, in a task of the
  // channel's own, until the stream ends or `ctx` is cancelled. Called once, by the owner of the
  // callback once it is ready for messages; a channel that receives nothing ignores it.
  virtual void Start(const vmcommon::CancelToken& /*ctx*/, MessageCallback /*onMessageReceived*/) {}
  // Gives up the exclusive hold on the device (the process is ending), so that another agent
  // waiting for it can take over at once; a channel without a device ignores it.
  virtual void Release() {}
};

// The device path for the run mode: "/dev/tty.virtio" in daemon mode, else "/dev/tty.virtio1".
std::string getPortName();

inline constexpr std::chrono::seconds defaultWriteGap{1};

// The channel over an open device (or any stream: a pty, a socket). Writes are serialised and
// start at least writeGap after the previous write ended. Start launches the reader task.
class serialChannel : public Channel {
 public:
  // `name` is the device path, used in error texts.
  serialChannel(vmcommon::UniqueFd device, std::string name,
                std::chrono::nanoseconds writeGap = defaultWriteGap);
  ~serialChannel() override;

  vmcommon::Result<void> Send(const Envelope& envelope) override;

  // Starts the reader task; it ends at the end of the stream or when `ctx` is cancelled (seen
  // between two values), and closes the device on its way out.
  void Start(const vmcommon::CancelToken& ctx, MessageCallback onMessageReceived) override;

  // Waits for the reader task to end (tests).
  void Join();

  void Release() override;

 private:
  void listenForMessages(const vmcommon::CancelToken& ctx);

  // The device. Closed (Reset) by the reader only, under portMutex; writers hold portMutex
  // while they use it, and the reader reads without it.
  vmcommon::UniqueFd port;
  const std::string name;
  std::mutex portMutex;
  MessageCallback onMessageReceived;  // set by Start, before the reader runs
  const std::chrono::nanoseconds writeGap;
  std::mutex writeMutex;
  // Guarded by writeMutex.
  std::chrono::steady_clock::time_point lastWrite{};
  std::thread reader;
};

// A channel that drops everything, always succeeds and receives nothing.
class noopChannel : public Channel {
 public:
  vmcommon::Result<void> Send(const Envelope&) override { return vmcommon::Ok(); }
};

// Opens the device of the run mode and holds it exclusively; returns a noopChannel when the
// agent device does not exist; ends the process with status 1 when the device cannot be opened.
// An agent whose device another session holds waits for it, checking `stopRequested` between
// tries, and returns null when that says to stop. The reader is not started: the owner of the
// message callback starts it (Channel::Start).
std::shared_ptr<Channel> newChannel(const std::function<bool()>& stopRequested = nullptr);

}  // namespace vmtools::host_link
