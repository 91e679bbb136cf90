// The poller on Linux: epoll(7) with EPOLLET, one registration for both directions. EPOLLRDHUP
// (the peer's end of the stream), EPOLLHUP and EPOLLERR count as readable and ended (the read
// tells the end or the error), the last two also as writable.

#include <sys/epoll.h>

#include <cerrno>
#include <string>

#include "common/format.h"
#include "common/unique_fd.h"
#include "server/poller.h"

namespace vmmeta::server {

struct poller::kernelQueue {
  vmcommon::UniqueFd fd;
  std::array<epoll_event, Batch> native{};
};

namespace {

vmcommon::Error failure(const char* call) {
  return vmcommon::Error(std::string(call) + ": " + vmcommon::ErrnoText(errno));
}

}  // namespace

poller::poller(std::unique_ptr<kernelQueue> q) : queue(std::move(q)) {}
poller::poller(poller&&) noexcept = default;
poller& poller::operator=(poller&&) noexcept = default;
poller::~poller() = default;

vmcommon::Result<poller> poller::Open() {
  vmcommon::UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) {
    return failure("epoll_create1");
  }
  auto q = std::make_unique<kernelQueue>();
  q->fd = std::move(fd);
  return poller(std::move(q));
}

vmcommon::Result<void> poller::Add(int descriptor, void* token, Watch watch) {
  epoll_event event{};
  event.events = EPOLLIN;
  if (watch != Watch::Accepting) {
    event.events |= EPOLLRDHUP | EPOLLET;
  }
  if (watch == Watch::ReadingAndWriting) {
    event.events |= EPOLLOUT;
  }
  event.data.ptr = token;
  if (::epoll_ctl(queue->fd.Get(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
    return failure("epoll_ctl");
  }
  return vmcommon::Ok();
}

void poller::Remove(int descriptor, Watch) {
  epoll_event unused{};
  (void)::epoll_ctl(queue->fd.Get(), EPOLL_CTL_DEL, descriptor, &unused);
}

std::span<const readiness> poller::Wait(int timeoutMs) {
  auto& native = queue->native;
  const int count =
      ::epoll_wait(queue->fd.Get(), native.data(), static_cast<int>(native.size()), timeoutMs);
  for (int i = 0; i < count; ++i) {
    const uint32_t events = native[i].events;
    const bool error = (events & (EPOLLERR | EPOLLHUP)) != 0;
    found[i] = {.Token = native[i].data.ptr,
                .Readable = error || (events & (EPOLLIN | EPOLLRDHUP)) != 0,
                .Writable = error || (events & EPOLLOUT) != 0,
                .Ended = error || (events & EPOLLRDHUP) != 0};
  }
  return {found.data(), count > 0 ? static_cast<size_t>(count) : 0};
}

}  // namespace vmmeta::server
