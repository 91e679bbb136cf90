/*
 * Checks the serial channel to the host by driving it over a socket pair: the test holds the host
 * end and the channel owns the agent end. Sends are judged by the bytes that arrive and when,
 * received messages by what the callback collects and what is logged. In the reader tests, closing
 * the host end is what ends the stream, so it must come before Join. The last test instead asks
 * newChannel for a channel on a machine without the device.
 */
#include "host_link/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/socket_pair.h"

namespace vmtools::host_link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::LogCapture;

using testkit::SocketPair;

// Reads what the agent wrote until `count` closing braces of envelopes arrived, with the time
// each read returned.
std::vector<std::pair<std::string, Clock::time_point>> readEnvelopes(int fd, size_t count) {
  std::vector<std::pair<std::string, Clock::time_point>> out;
  std::string pending;
  char buf[4096];
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data ends the wait, and the caller gets a short list to fail on instead
    // of a hang.
    if (::poll(&p, 1, 10000) <= 0) {
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    // The marker is 18 characters long and closes an envelope, because "type" is written last. One
    // read may bring several envelopes or part of one: the loop cuts off each whole one, and the
    // remainder stays in pending for the next read.
    while ((end = pending.find("\"type\":\"guest_vm\"}")) != std::string::npos) {
      end += 18;
      out.emplace_back(pending.substr(0, end), Clock::now());
      pending.erase(0, end);
    }
  }
  return out;
}

TEST(SerialChannel, KeepsTheWriteGapBetweenConcurrentSenders) {
  SocketPair pair;
  serialChannel channel(std::move(pair.agent), "/dev/test", 300ms);
  const auto start = Clock::now();
  auto first = std::async(std::launch::async, [&] {
    return channel.Send({"one", "", std::nullopt}).has_value();
  });
  // Gives the first sender time to get its write in, so the order "one", "two" checked below is
  // settled.
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] {
    return channel.Send({"two", "", std::nullopt}).has_value();
  });
  const auto got = readEnvelopes(pair.host.Get(), 2);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, R"({"action":"one","message":"","type":"guest_vm"})");
  EXPECT_EQ(got[1].first, R"({"action":"two","message":"","type":"guest_vm"})");
  // The limit is below the 300 ms gap, so a channel that also waited before its first write would
  // fail here.
  EXPECT_LT(got[0].second - start, 250ms) << "the first write waits for nothing";
  // The second sender came 50 ms after the first write; its bytes cannot arrive before the gap
  // that follows the end of that write.
  EXPECT_GE(got[1].second - start, 300ms);
  EXPECT_LT(got[1].second - start, 3s);
}

TEST(SerialChannel, FailedWriteStillStartsTheGap) {
  SocketPair pair;
  serialChannel channel(std::move(pair.agent), "/dev/test", 300ms);
  std::signal(SIGPIPE, SIG_IGN);  // as the agent does: a write error, not the end of the process
  pair.host.Reset();              // the host is gone: writes fail with EPIPE
  auto failed = channel.Send({"one", "", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "write /dev/test: broken pipe");
  const auto before = Clock::now();
  EXPECT_FALSE(channel.Send({"two", "", std::nullopt}));
  // The clock starts after the failed Send returned, when a little of the 300 ms gap may already
  // be over; hence 280.
  EXPECT_GE(Clock::now() - before, 280ms);
}

TEST(SerialChannel, ReaderDispatchesDropsAndStopsAtEndOfStream) {
  SocketPair pair;
  std::vector<std::string> received;
  LogCapture log;
  serialChannel channel(std::move(pair.agent), "/dev/test", 10ms);
  vmcommon::CancelSource ctx;
  // The callback fills received without a lock, so the test looks at it only after Join.
  channel.Start(ctx.Token(), [&](KivoEngineMessage m) {
    received.push_back(m.Action + " " + FormatValue(m.Data));
  });
  // Seven values follow one another, mostly with no separator. The null, the object without data
  // and the one with null data vanish without a log line; the numeric action and the array log one
  // error each; the last two reach the callback.
  const std::string stream =
      R"(null{"action":"vm_metadata"}{"action":"vm_metadata","data":null})"
      R"({"action":7,"data":{}}[1,2,3]{"action":"vm_metadata","data":{"a":"1"}})"
      "\n{\"action\":\"clipboard\",\"data\":{\"clipboard\":\"x\"}}";
  ASSERT_EQ(::write(pair.host.Get(), stream.data(), stream.size()),
            static_cast<ssize_t>(stream.size()));
  pair.host.Reset();
  channel.Join();
  EXPECT_EQ(received,
            (std::vector<std::string>{"vm_metadata map[a:1]", "clipboard map[clipboard:x]"}));
  EXPECT_EQ(log.Unstamped(),
            "Error reading message json: cannot unmarshal number into Go struct field "
            "KivoEngineMessage.action of type string\n"
            "Error reading message json: cannot unmarshal array into Go value of type "
            "vm.KivoEngineMessage\n"
            "End of stream, stopping reading\n");
  // The reader closed the device: sends now fail without touching a reused descriptor.
  auto sent = channel.Send({"late", "", std::nullopt});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "write /dev/test: file already closed");
}

TEST(SerialChannel, GarbageGivesABoundedLogAndLaterMessagesArrive) {
  SocketPair pair;
  std::vector<std::string> received;
  LogCapture log;
  serialChannel channel(std::move(pair.agent), "/dev/test", 10ms);
  vmcommon::CancelSource ctx;
  channel.Start(ctx.Token(), [&](KivoEngineMessage m) { received.push_back(m.Action); });
  // One MiB of pseudo-random bytes from a fixed seed, so each run sees the same garbage. The
  // unsigned product wraps, and bits 16 to 23 are used because the low bits of such a generator
  // repeat quickly.
  std::string garbage(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : garbage) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  garbage += R"(  {"action":"after","data":{}})";
  std::thread writer([&] {
    std::string_view rest = garbage;
    while (!rest.empty()) {
      // A write may take fewer bytes than offered, so the loop goes on with what is left.
      const ssize_t n = ::write(pair.host.Get(), rest.data(), rest.size());
      if (n <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    pair.host.Reset();
  });
  writer.join();
  channel.Join();
  ASSERT_FALSE(received.empty());
  // Only the last message is compared, which leaves room for garbage that happens to parse as one.
  EXPECT_EQ(received.back(), "after");
  const std::string text = log.Unstamped();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  // A burst of ten error lines, the count of the rest, the end of the stream.
  EXPECT_LE(lines, 12) << text;
  EXPECT_NE(text.find("Error reading message "), std::string::npos);
  EXPECT_NE(text.find(" more errors reading messages not shown\nEnd of stream, stopping reading\n"),
            std::string::npos)
      << text;
}

TEST(SerialChannel, StreamEndingInsideAValueIsAnError) {
  struct Case {
    std::string stream;
    std::string wantLast;
  };
  // The first stream breaks off inside an object, and the error is then the only line, with no
  // end-of-stream line after it. The second has just white space after a complete value, which
  // counts as a normal end.
  const Case cases[] = {
      {R"({"action":"vm_metadata","data":{"a")", "Error reading message unexpected EOF\n"},
      {"{\"action\":\"x\",\"data\":{}}\n  \n", "End of stream, stopping reading\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    SocketPair pair;
    LogCapture log;
    serialChannel channel(std::move(pair.agent), "/dev/test", 10ms);
    vmcommon::CancelSource ctx;
    channel.Start(ctx.Token(), [](KivoEngineMessage) {});
    ASSERT_EQ(::write(pair.host.Get(), c.stream.data(), c.stream.size()),
              static_cast<ssize_t>(c.stream.size()));
    pair.host.Reset();
    channel.Join();
    EXPECT_EQ(log.Unstamped(), c.wantLast);
  }
}

TEST(NewChannel, AgentWithoutDeviceGetsANoopChannel) {
  testkit::ScopedEnv mode("KIVO_MODE", "agent");
  // With the device present newChannel would not take the path whose log line is expected below.
  if (::access("/dev/tty.virtio1", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /dev/tty.virtio1";
  }
  LogCapture log;
  auto channel = newChannel();
  // Send reports success though there is no device to write to, so a caller can use this channel
  // like a real one.
  EXPECT_TRUE(channel->Send({"agent_init", "", std::nullopt}));
  EXPECT_EQ(log.Unstamped(), "serial port does not exist; returning nil\n");
  EXPECT_EQ(getPortName(), "/dev/tty.virtio1");
}

}  // namespace
}  // namespace vmtools::host_link
