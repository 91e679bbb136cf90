// The serial channel's recovering line over socket pairs: the host's end closes (the agent reads
// an end of stream) and the channel's Reopen hands out the agent's end of a new pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_link/channel.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/socket_pair.h"
#include "support/text.h"

namespace vmtools::host_link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::CountOf;
using testkit::Eventually;
using testkit::LogCapture;

using testkit::SocketPair;

// What Reopen hands out next, in order; with nothing left, it fails as a missing node does.
class lines {
 public:
  void Add(vmcommon::UniqueFd fd) {
    std::lock_guard lock(mutex);
    next.push_back(std::move(fd));
  }
  vmcommon::UniqueFd Reopen() {
    std::lock_guard lock(mutex);
    ++tries;
    if (next.empty()) {
      errno = ENOENT;
      return {};
    }
    vmcommon::UniqueFd fd = std::move(next.front());
    next.pop_front();
    return fd;
  }
  int Tries() {
    std::lock_guard lock(mutex);
    return tries;
  }

 private:
  std::mutex mutex;
  std::deque<vmcommon::UniqueFd> next;
  int tries = 0;
};

// The line's news as the owner hears it.
struct heard {
  std::mutex mutex;
  std::vector<std::string> messages;  // Guarded by mutex.
  std::atomic<int> downs{0};
  std::atomic<int> backs{0};

  LineListener Listener() {
    LineListener listener([this](KivoEngineMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(m.Action);
    });
    listener.onLineDown = [this] { ++downs; };
    listener.onLineBack = [this] { ++backs; };
    return listener;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

ReconnectOptions quick(lines& next) {
  ReconnectOptions options;
  options.Enabled = true;
  options.Reopen = [&next] { return next.Reopen(); };
  options.FirstPause = 20ms;
  options.MaxPause = 80ms;
  options.OpenProbe = 20ms;
  options.WriteLimit = 300ms;
  return options;
}

void write(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string readSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) {
    return {};
  }
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(RecoveringLine, GoesDownWaitsQuietlyAndComesBackWithAFreshStream) {
  std::signal(SIGPIPE, SIG_IGN);
  SocketPair first;
  lines next;
  heard owner;
  LogCapture log;
  vmcommon::CancelSource ctx;
  serialChannel channel(std::move(first.agent), "/dev/test", 10ms, quick(next));
  channel.Start(ctx.Token(), owner.Listener());

  // A whole message, then half of one, then the host's end goes away.
  write(first.host.Get(), R"({"action":"one","data":{}}{"action":"half","da)");
  ASSERT_TRUE(Eventually([&] { return owner.Messages().size() == 1; }, 5s));
  first.host.Reset();
  ASSERT_TRUE(Eventually([&] { return owner.downs == 1; }, 5s));

  // While down, a send fails at once, with an error that says so.
  const auto before = Clock::now();
  auto sent = channel.Send({"while_down", "", std::nullopt});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrHostLineDown));
  EXPECT_EQ(sent.error().Text(), "write /dev/test: the host line is down");
  EXPECT_LT(Clock::now() - before, 200ms);

  // Many tries fail the same way: one line for the new reason, none per try.
  ASSERT_TRUE(Eventually([&] { return next.Tries() >= 5; }, 5s));
  EXPECT_EQ(owner.backs, 0);

  SocketPair second;
  next.Add(std::move(second.agent));
  ASSERT_TRUE(Eventually([&] { return owner.backs == 1; }, 5s));
  write(second.host.Get(), R"({"action":"two","data":{}})");
  ASSERT_TRUE(Eventually([&] { return owner.Messages().size() == 2; }, 5s));
  EXPECT_EQ(owner.Messages(), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(channel.Send({"again", "", std::nullopt}));
  EXPECT_EQ(readSome(second.host.Get()), R"({"action":"again","message":"","type":"guest_vm"})");

  // A process stop ends a reader that waits for bytes.
  ctx.Cancel();
  const auto stopping = Clock::now();
  channel.Join();
  EXPECT_LT(Clock::now() - stopping, 2s);

  const std::string text = log.Unstamped();
  EXPECT_EQ(CountOf(text, "Host line down: end of stream; waiting for it to come back\n"), 1u)
      << text;
  EXPECT_EQ(CountOf(text, "Host line still down: open /dev/test: no such file or directory\n"), 1u)
      << text;
  EXPECT_EQ(CountOf(text, "Host line back after "), 1u) << text;
  EXPECT_EQ(
      CountOf(text, "Dropped the part of a message that came before the host line went down\n"), 1u)
      << text;
  EXPECT_EQ(CountOf(text, "End of stream"), 0u) << text;
}

TEST(RecoveringLine, ALineThatOpensButEndsAtOnceIsStillDown) {
  SocketPair first;
  lines next;
  heard owner;
  LogCapture log;
  vmcommon::CancelSource ctx;
  serialChannel channel(std::move(first.agent), "/dev/test", 10ms, quick(next));
  channel.Start(ctx.Token(), owner.Listener());
  // Devices whose host end is absent: they open, then read an end of file at once.
  for (int i = 0; i < 4; ++i) {
    SocketPair absent;
    absent.host.Reset();
    next.Add(std::move(absent.agent));
  }
  first.host.Reset();
  ASSERT_TRUE(Eventually([&] { return next.Tries() >= 5; }, 5s));
  EXPECT_EQ(owner.backs, 0);
  SocketPair present;
  next.Add(std::move(present.agent));
  ASSERT_TRUE(Eventually([&] { return owner.backs == 1; }, 5s));
  ctx.Cancel();
  channel.Join();
  const std::string text = log.Unstamped();
  EXPECT_EQ(CountOf(text, "Host line down: end of stream"), 1u) << text;
  // The same reason as the loss itself: nothing to say about those tries; then one line for the
  // failed opens after them.
  EXPECT_EQ(CountOf(text, "Host line still down: end of stream"), 0u) << text;
  EXPECT_EQ(CountOf(text, "Host line still down: open /dev/test"), 1u) << text;
  EXPECT_EQ(CountOf(text, "Host line back after "), 1u) << text;
}

TEST(RecoveringLine, AWriteTheHostDoesNotDrainFailsAfterTheLimitAndTakesTheLineDown) {
  SocketPair first;
  const int small = 4096;
  ::setsockopt(first.agent.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  lines next;
  heard owner;
  LogCapture log;
  vmcommon::CancelSource ctx;
  serialChannel channel(std::move(first.agent), "/dev/test", 10ms, quick(next));
  channel.Start(ctx.Token(), owner.Listener());

  const auto before = Clock::now();
  auto sent = channel.Send({"big", std::string(1 << 20, 'x'), std::nullopt});
  const auto took = Clock::now() - before;
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().Is(ErrHostLineDown)) << "nothing to keep: the host had it in part";
  EXPECT_TRUE(sent.error().Text().starts_with("write /dev/test: the host did not read for 300ms ("))
      << sent.error().Text();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(Eventually([&] { return owner.downs == 1; }, 5s));
  EXPECT_EQ(CountOf(log.Unstamped(), "Host line down: write /dev/test: the host did not read"), 1u)
      << log.Unstamped();

  SocketPair second;
  next.Add(std::move(second.agent));
  ASSERT_TRUE(Eventually([&] { return owner.backs == 1; }, 5s));
  ASSERT_TRUE(channel.Send({"small", "", std::nullopt}));
  EXPECT_EQ(readSome(second.host.Get()), R"({"action":"small","message":"","type":"guest_vm"})");
  ctx.Cancel();
  channel.Join();
}

}  // namespace
}  // namespace vmtools::host_link
