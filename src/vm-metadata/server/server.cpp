// The accepting side of the server: the thread that calls Serve watches the listening socket in a
// poller of its own and hands each new connection to the event loops in turn (event_loop.h),
// which serve them on threads of their own.

#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "common/cloexec_fd.h"
#include "common/format.h"
#include "common/no_sigpipe.h"
#include "server/event_loop.h"
#include "server/poller.h"
#include "server/wakeup.h"

namespace vmmeta::server {
namespace {

using vmcommon::UniqueFd;

// "ip:port", with brackets around an IPv6 address.
std::string formatAddress(const sockaddr_storage& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    return fmt::format("[{}]:{}", text.data(), ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
  return fmt::format("{}:{}", text.data(), ntohs(in->sin_port));
}

// How long accepting rests when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds acceptPause(50);

// One run of Serve: the accepting thread's poller, which watches the listening socket and a
// wakeup for Stop, and the event loops.
class serverRun {
 public:
  // Errors are a poller's or a wakeup's.
  static vmcommon::Result<std::unique_ptr<serverRun>> Open(int loopCount,
                                                           const router::Router& router,
                                                           connectionTally& tally);

  // Stops accepting and every loop. Any thread.
  void Stop() {
    stopping.store(true, std::memory_order_relaxed);
    wake.Notify();
    for (const auto& loop : loops) {
      loop->Stop();
    }
  }

  // Runs each loop on a thread of its own and accepts on the calling thread until Stop, or
  // until accepting fails for good, which is the failure returned (the loops are stopped then).
  // Returns once every loop has.
  std::optional<std::string> Run(int listener, uint16_t port);

  // Not for callers: Open makes them.
  serverRun(wakeablePoller w, std::vector<std::unique_ptr<eventLoop>> l)
      : events(std::move(w.Events)), wake(std::move(w.Wake)), loops(std::move(l)) {}

 private:
  std::optional<std::string> accept(int listener, uint16_t port);
  // Waits for a connection or for Stop (the wakeup, the poller's null token); whether a
  // connection waits.
  bool await();
  // Waits `acceptPause`, or less if stopped.
  void rest() const;

  poller events;
  wakeup wake;
  std::vector<std::unique_ptr<eventLoop>> loops;
  std::atomic<bool> stopping = false;
};

vmcommon::Result<std::unique_ptr<serverRun>> serverRun::Open(int loopCount,
                                                             const router::Router& router,
                                                             connectionTally& tally) {
  auto waiting = wakeablePoller::Open();
  if (!waiting) {
    return waiting.error();
  }
  std::vector<std::unique_ptr<eventLoop>> loops;
  for (int i = 0; i < loopCount; ++i) {
    auto loop = eventLoop::Open(router, tally);
    if (!loop) {
      return loop.error();
    }
    loops.push_back(std::move(*loop));
  }
  return std::make_unique<serverRun>(std::move(*waiting), std::move(loops));
}

std::optional<std::string> serverRun::Run(int listener, uint16_t port) {
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  // Linux's accepted sockets take TCP_NODELAY from the listening socket.
  const int on = 1;
  ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (auto added = events.Add(listener, this, poller::Watch::Accepting); !added) {
    return fmt::format("accept tcp {}: {}", port, added.error().Text());
  }
  std::vector<std::thread> threads;
  threads.reserve(loops.size());
  for (const auto& loop : loops) {
    threads.emplace_back([l = loop.get()] { l->Run(); });
  }
  std::optional<std::string> failure = accept(listener, port);
  if (failure) {
    Stop();
  }
  for (std::thread& t : threads) {
    t.join();
  }
  return failure;
}

bool serverRun::await() {
  bool connecting = false;
  for (const readiness& ready : events.Wait(-1)) {
    if (ready.Token == nullptr) {
      wake.Drain();
    } else {
      connecting = true;
    }
  }
  return connecting;
}

void serverRun::rest() const {
  // The wakeup alone: the listener, ready all the while, would end the wait at once.
  pollfd stop{.fd = wake.Fd(), .events = POLLIN, .revents = 0};
  (void)::poll(&stop, 1, static_cast<int>(acceptPause.count()));
}

// Takes one connection each time the listener is reported; the connections go to the loops in
// turn.
std::optional<std::string> serverRun::accept(int listener, uint16_t port) {
  size_t next = 0;
  for (;;) {
    const bool connecting = await();
    if (stopping.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    if (!connecting) {
      continue;
    }
    sockaddr_storage peer{};
    UniqueFd connection = vmcommon::Accept(listener, peer);
    if (!connection) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end, as other servers
        // do, rather than give up serving.
        rest();
      } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED &&
                 err != EPROTO) {
        return fmt::format("accept tcp {}: {}", port, vmcommon::ErrnoText(err));
      }
      continue;
    }
#ifdef __APPLE__
    const int on = 1;
    ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
    vmcommon::SetNoSigpipe(connection.Get());
    loops[next++ % loops.size()]->Adopt(std::move(connection), formatAddress(peer));
  }
}

}  // namespace

Server::Server(UniqueFd listenFd, uint16_t boundPort, std::shared_ptr<const router::Router> r,
               Options opts)
    : listener(std::move(listenFd)), port(boundPort), router(std::move(r)), options(opts) {}

Server::~Server() = default;

vmcommon::Result<std::shared_ptr<Server>> Server::Listen(const std::string& address, uint16_t port,
                                                         std::shared_ptr<const router::Router> r,
                                                         Options options) {
  const std::string hostPort = address.find(':') == std::string::npos
                                   ? fmt::format("{}:{}", address, port)
                                   : fmt::format("[{}]:{}", address, port);
  const auto failure = [&](std::string_view op, int errnum) {
    return vmcommon::Error(
        fmt::format("listen tcp {}: {}: {}", hostPort, op, vmcommon::ErrnoText(errnum)));
  };
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof *in;
  } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
  } else {
    return vmcommon::Error(
        fmt::format("listen tcp {}: address {}: no suitable address found", hostPort, address));
  }
  auto socket = vmcommon::MakeSocket(storage.ss_family, SOCK_STREAM);
  if (!socket) {
    return vmcommon::Error(fmt::format("listen tcp {}: {}", hostPort, socket.error().Text()));
  }
  UniqueFd fd = std::move(*socket);
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return failure("bind", errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return failure("listen", errno);
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const uint16_t boundPort =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  options.Threads = std::max(options.Threads, 1);
  return std::make_shared<Server>(std::move(fd), boundPort, std::move(r), options);
}

vmcommon::Result<void> Server::Serve() {
  // The request log's stamps are local times: the zone is read now (once for the process), not
  // in the first request.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto run = serverRun::Open(options.Threads, *router, tally);
  if (!run) {
    return vmcommon::Error(fmt::format("accept tcp {}: {}", port, run.error().Text()));
  }
  if (!beginServing([r = run->get()] { r->Stop(); })) {
    return vmcommon::Ok();
  }
  const std::optional<std::string> failure = (*run)->Run(listener.Get(), port);
  {
    std::lock_guard lock(stateMutex);
    stopServing = nullptr;
    listener.Reset();
  }
  // Destroying the loops closes their connections.
  run->reset();
  endServing();
  if (failure) {
    return vmcommon::Error(*failure);
  }
  return vmcommon::Ok();
}

bool Server::beginServing(std::function<void()> stop) {
  std::lock_guard lock(stateMutex);
  if (stopping || serving || !listener) {
    return false;
  }
  serving = true;
  stopServing = std::move(stop);
  return true;
}

void Server::endServing() {
  std::lock_guard lock(stateMutex);
  serving = false;
  stateChanged.notify_all();
}

void Server::Stop() {
  std::unique_lock lock(stateMutex);
  stopping = true;
  if (stopServing) {
    stopServing();
  }
  stateChanged.wait(lock, [&] { return !serving; });
}

}  // namespace vmmeta::server
