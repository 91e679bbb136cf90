#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "common/cancel.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "host_link/message.h"

namespace vmtools::host_link {

using MessageCallback = std::function<void(KivoEngineMessage)>;

// What a send returns, or holds as its cause, when the host's end of a recovering line is gone:
// nothing was written, and the line may come back.
inline const vmcommon::Error ErrHostLineDown{"the host line is down"};

// What the owner of a line hears from it, all in the channel's reader task, one call at a time:
// each message, and on a line that recovers (ReconnectOptions), that the host's end went away
// (sends fail with ErrHostLineDown from then on) and that it is back (a fresh stream: whatever
// the host said before is forgotten, and the host expects to be greeted again).
struct LineListener {
  LineListener() = default;
  // Only messages: a line that never recovers, or an owner that does not care.
  template <class F, std::enable_if_t<std::is_invocable_v<F&, KivoEngineMessage>, int> = 0>
  LineListener(
      F onMessageReceived)  // NOLINT(google-explicit-constructor): a callback is a listener
      : onMessage(std::move(onMessageReceived)) {}

  MessageCallback onMessage;
  std::function<void()> onLineDown;
  std::function<void()> onLineBack;
};

// The line to the host: what the agent sends through, and what delivers the host's messages.
class Channel {
 public:
  virtual ~Channel() = default;
  // Encodes and writes one envelope; returns the write's error. Any task may call it.
  virtual vmcommon::Result<void> Send(const Envelope& envelope) = 0;
  // Starts handing the host's messages to `listener`, one at a time, in a task of the channel's
  // own, until the stream ends (on a line that does not recover) or `ctx` is cancelled. Called
  // once, by the owner of the listener once it is ready for messages; a channel that receives
  // nothing ignores it.
  virtual void Start(const vmcommon::CancelToken& /*ctx*/, LineListener /*listener*/) {}
  // Gives up the exclusive hold on the device (the process is ending), so that another agent
  // waiting for it can take over at once; a channel without a device ignores it.
  virtual void Release() {}
};

// The device path for the run mode: "/dev/tty.virtio" in daemon mode, else "/dev/tty.virtio1".
std::string getPortName();

inline constexpr std::chrono::seconds defaultWriteGap{1};

class StreamDecoder;

// How a line recovers when the host's end goes away. Off by default: reading then ends at the
// end of the stream, and the device is never opened again.
struct ReconnectOptions {
  bool Enabled = false;
  // Opens the device again, as at start-up; an empty descriptor with errno set on failure.
  std::function<vmcommon::UniqueFd()> Reopen;
  // The pause before the first try to reopen, doubled after each failed try up to MaxPause.
  std::chrono::nanoseconds FirstPause = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxPause = std::chrono::seconds(30);
  // A write that makes no end within this time fails, and the line counts as down.
  std::chrono::nanoseconds WriteLimit = std::chrono::seconds(10);
  // How long a freshly opened device is watched for an immediate end of file or hang-up, which
  // mean that the host's end is still absent.
  std::chrono::milliseconds OpenProbe{100};
};

// The channel over an open device (or any stream: a pty, a socket). Writes are serialised and
// start at least writeGap after the previous write ended. Start launches the reader task.
class serialChannel : public Channel {
 public:
  // `name` is the device path, used in error texts.
  serialChannel(vmcommon::UniqueFd device, std::string name,
                std::chrono::nanoseconds writeGap = defaultWriteGap,
                ReconnectOptions reconnect = {});
  ~serialChannel() override;

  // On a recovering line: fails at once with ErrHostLineDown while the line is down, and a
  // write that the host does not drain within WriteLimit fails and takes the line down.
  vmcommon::Result<void> Send(const Envelope& envelope) override;

  // Starts the reader task; it ends at the end of the stream (unless the line recovers) or when
  // `ctx` is cancelled (seen between two values, and while waiting for the line), and closes the
  // device on its way out.
  void Start(const vmcommon::CancelToken& ctx, LineListener lineListener) override;

  // Waits for the reader task to end (tests).
  void Join();

  void Release() override;

 private:
  void listenForMessages(const vmcommon::CancelToken& ctx);

  // The recovering line (channel_reconnect.cpp).
  vmcommon::Result<void> sendRecovering(const std::string& encoded);
  void listenAndRecover(const vmcommon::CancelToken& ctx);
  // Reads and dispatches until the line goes down (its reason) or `ctx` is cancelled (none).
  // `firstBytes` are fed first: what the look at a reopened line read.
  std::optional<std::string> readUntilDown(const vmcommon::CancelToken& ctx,
                                           std::unique_ptr<StreamDecoder>& decoder,
                                           const std::string& firstBytes);
  // Closes the device and tells the listener; sends fail from now on.
  void takeDown(const std::string& reason);
  // Tries to reopen the device with back-off until it is back (true) or `ctx` is cancelled.
  // The bytes that the first look at the new line read are left in `firstBytes`.
  bool waitForLine(const vmcommon::CancelToken& ctx, const std::string& downReason,
                   std::string& firstBytes);
  // Asks the reader to take the line down (a write that the host did not drain), unless the
  // line that the writer used, `line`, has been replaced meanwhile.
  void requestDown(const std::string& reason, uint64_t line);

  // The device. Closed (Reset) by the reader only, under portMutex; writers hold portMutex
  // while they use it, and the reader reads without it. On a recovering line the reader also
  // puts the reopened device here, under portMutex.
  vmcommon::UniqueFd port;
  const std::string name;
  std::mutex portMutex;
  LineListener listener;  // set by Start, before the reader runs
  const std::chrono::nanoseconds writeGap;
  const ReconnectOptions reconnect;
  // Wakes the reader of a recovering line: the write end is written when a writer gives up.
  vmcommon::UniqueFd wakeRead;
  vmcommon::UniqueFd wakeWrite;
  // Which opening of the device `port` is: raised by the reader at each return, under
  // portMutex.
  uint64_t lineNumber = 0;
  std::mutex downMutex;
  // Guarded by downMutex: why a writer asked for the line to go down, and which line it meant.
  std::string downRequest;
  uint64_t downRequestLine = 0;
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
// message callback starts it (Channel::Start). With `reconnect`, the line reopens the device
// when the host's end goes away (ReconnectOptions).
std::shared_ptr<Channel> newChannel(const std::function<bool()>& stopRequested = nullptr,
                                    bool reconnect = false);

}  // namespace vmtools::host_link
