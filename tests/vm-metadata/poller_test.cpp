#include "server/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "server/wakeup.h"

namespace vmmeta::server {
namespace {

using namespace std::chrono_literals;
using vmcommon::UniqueFd;

// A connected pair of non-blocking stream sockets: the server's end and the client's.
struct socketPair {
  socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (const int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  UniqueFd ours;
  UniqueFd theirs;
};

struct seen {
  bool readable = false;
  bool writable = false;
  bool ended = false;
  int reports = 0;
};

// What one Wait reported of `token`, the reports of a descriptor folded together (kqueue
// reports reading and writing apart).
seen waitFor(poller& p, const void* token, int timeoutMs = 0) {
  seen s;
  for (const readiness& r : p.Wait(timeoutMs)) {
    if (r.Token == token) {
      s.readable = s.readable || r.Readable;
      s.writable = s.writable || r.Writable;
      s.ended = s.ended || r.Ended;
      ++s.reports;
    }
  }
  return s;
}

void put(const UniqueFd& fd, const char* text) {
  ASSERT_EQ(::write(fd.Get(), text, std::char_traits<char>::length(text)),
            static_cast<ssize_t>(std::char_traits<char>::length(text)));
}

// Reads until a short read; the bytes read.
size_t drain(const UniqueFd& fd) {
  std::array<char, 256> buffer{};
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n <= 0) {
      return total;
    }
    total += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < buffer.size()) {
      return total;
    }
  }
}

// Edge-triggered: a descriptor is reported when something changes, not for as long as it is
// ready, and registered once it needs no re-arming however often it is reported.
TEST(Poller, ReportsEachChangeOnce) {
  auto p = poller::Open();
  ASSERT_TRUE(p) << p.error().Text();
  socketPair pair;
  int token = 0;
  ASSERT_TRUE(p->Add(pair.ours.Get(), &token, poller::Watch::ReadingAndWriting));
  // A new socket has room to write, and nothing to read.
  seen s = waitFor(*p, &token, 1000);
  EXPECT_TRUE(s.writable);
  EXPECT_FALSE(s.readable);
  EXPECT_EQ(waitFor(*p, &token).reports, 0);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    put(pair.theirs, "GET / HTTP/1.1\r\n\r\n");
    s = waitFor(*p, &token, 1000);
    EXPECT_TRUE(s.readable);
    EXPECT_FALSE(s.ended);
    // Still unread, but not news: not reported again.
    EXPECT_FALSE(waitFor(*p, &token).readable);
    // More data is.
    put(pair.theirs, "x");
    EXPECT_TRUE(waitFor(*p, &token, 1000).readable);
    EXPECT_EQ(drain(pair.ours), 19u);
    EXPECT_FALSE(waitFor(*p, &token).readable);
  }

  // The peer's last bytes and its end of the stream come as one report: a short read of the
  // bytes has not taken all there is.
  put(pair.theirs, "bye");
  pair.theirs.Reset();
  s = waitFor(*p, &token, 1000);
  EXPECT_TRUE(s.readable);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(drain(pair.ours), 3u);
  char byte = 0;
  EXPECT_EQ(::read(pair.ours.Get(), &byte, 1), 0);
}

TEST(Poller, WatchesOnlyWhatItIsAskedTo) {
  auto p = poller::Open();
  ASSERT_TRUE(p);
  socketPair pair;
  int token = 0;
  ASSERT_TRUE(p->Add(pair.ours.Get(), &token, poller::Watch::Reading));
  EXPECT_EQ(waitFor(*p, &token, 50).reports, 0);
  put(pair.theirs, "x");
  const seen s = waitFor(*p, &token, 1000);
  EXPECT_TRUE(s.readable);
  EXPECT_FALSE(s.writable);
}

// A listening socket is the exception: reported for as long as a connection waits on it.
TEST(Poller, ReportsListenersWhileConnectionsWait) {
  auto p = poller::Open();
  ASSERT_TRUE(p);
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.Get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  int token = 0;
  ASSERT_TRUE(p->Add(listener.Get(), &token, poller::Watch::Accepting));
  EXPECT_FALSE(waitFor(*p, &token, 50).readable);
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitFor(*p, &token, 1000).readable) << i;
  }
  const UniqueFd accepted(::accept(listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(waitFor(*p, &token).readable);
}

// A descriptor removed before it is closed is not reported, even while a copy of it (a child
// process's, for a while) keeps the socket open.
TEST(Poller, RemovedDescriptorsAreNotReported) {
  auto p = poller::Open();
  ASSERT_TRUE(p);
  socketPair pair;
  int token = 0;
  ASSERT_TRUE(p->Add(pair.ours.Get(), &token, poller::Watch::ReadingAndWriting));
  (void)waitFor(*p, &token, 1000);
  const UniqueFd copy(::dup(pair.ours.Get()));
  p->Remove(pair.ours.Get(), poller::Watch::ReadingAndWriting);
  pair.ours.Reset();
  put(pair.theirs, "x");
  EXPECT_EQ(waitFor(*p, &token, 50).reports, 0);
}

TEST(Poller, WaitEndsAfterItsTimeOut) {
  auto p = poller::Open();
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->Wait(100).empty());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 10s);
}

// Another thread's Notify ends a wait; after Drain the next Notify is reported again.
TEST(Poller, WakeupWakesTheWaiter) {
  auto p = poller::Open();
  ASSERT_TRUE(p);
  auto wake = wakeup::Open();
  ASSERT_TRUE(wake) << wake.error().Text();
  int token = 0;
  ASSERT_TRUE(p->Add(wake->Fd(), &token, poller::Watch::Reading));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::thread notifier([&] {
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < 100; ++i) {
        wake->Notify();
      }
    });
    EXPECT_TRUE(waitFor(*p, &token, 10000).readable);
    notifier.join();
    wake->Drain();
    EXPECT_FALSE(waitFor(*p, &token).readable);
  }
}

}  // namespace
}  // namespace vmmeta::server
