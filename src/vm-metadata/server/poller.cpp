#include "server/poller.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "common/format.h"

namespace vmmeta::server {

namespace {

vmcommon::Error failure(const char* call) {
  return vmcommon::Error(std::string(call) + ": " + vmcommon::ErrnoText(errno));
}

}  // namespace

#ifdef __APPLE__

// kqueue(2), kevent(2): a read filter and a write filter per descriptor, each EV_CLEAR (reported
// once per change of state, not for as long as the state holds); EV_EOF on the read filter is
// the peer's end of the stream or the connection's failure. A kqueue is not inherited by a
// child of fork; close-on-exec is set all the same.

vmcommon::Result<poller> poller::Open() {
  vmcommon::UniqueFd queue(::kqueue());
  if (!queue) {
    return failure("kqueue");
  }
  ::fcntl(queue.Get(), F_SETFD, FD_CLOEXEC);
  return poller(std::move(queue));
}

vmcommon::Result<void> poller::Add(int descriptor, void* token, Watch watch) {
  struct kevent changes[2];
  const unsigned short clear = watch == Watch::Accepting ? 0 : EV_CLEAR;
  EV_SET(&changes[0], descriptor, EVFILT_READ, EV_ADD | clear, 0, 0, token);
  EV_SET(&changes[1], descriptor, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, token);
  const int count = watch == Watch::ReadingAndWriting ? 2 : 1;
  if (::kevent(fd.Get(), changes, count, nullptr, 0, nullptr) != 0) {
    return failure("kevent");
  }
  return vmcommon::Ok();
}

void poller::Remove(int descriptor, Watch watch) {
  struct kevent changes[2];
  EV_SET(&changes[0], descriptor, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&changes[1], descriptor, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  const int count = watch == Watch::ReadingAndWriting ? 2 : 1;
  (void)::kevent(fd.Get(), changes, count, nullptr, 0, nullptr);
}

std::span<const readiness> poller::Wait(int timeoutMs) {
  const timespec timeout{.tv_sec = timeoutMs / 1000, .tv_nsec = (timeoutMs % 1000) * 1000000L};
  const int count = ::kevent(fd.Get(), nullptr, 0, native.data(), static_cast<int>(native.size()),
                             timeoutMs < 0 ? nullptr : &timeout);
  for (int i = 0; i < count; ++i) {
    const struct kevent& event = native[i];
    // EV_ERROR: the owner learns the error from its next read or write.
    const bool error = (event.flags & EV_ERROR) != 0;
    found[i] = {.Token = event.udata,
                .Readable = error || event.filter == EVFILT_READ,
                .Writable = error || event.filter == EVFILT_WRITE,
                .Ended = error || (event.filter == EVFILT_READ && (event.flags & EV_EOF) != 0)};
  }
  return {found.data(), count > 0 ? static_cast<size_t>(count) : 0};
}

#else

// epoll(7) with EPOLLET: one registration for both directions. EPOLLRDHUP (the peer's end of
// the stream), EPOLLHUP and EPOLLERR count as readable and ended (the read tells the end or the
// error), the last two also as writable.

vmcommon::Result<poller> poller::Open() {
  vmcommon::UniqueFd queue(::epoll_create1(EPOLL_CLOEXEC));
  if (!queue) {
    return failure("epoll_create1");
  }
  return poller(std::move(queue));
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
  if (::epoll_ctl(fd.Get(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
    return failure("epoll_ctl");
  }
  return vmcommon::Ok();
}

void poller::Remove(int descriptor, Watch) {
  epoll_event unused{};
  (void)::epoll_ctl(fd.Get(), EPOLL_CTL_DEL, descriptor, &unused);
}

std::span<const readiness> poller::Wait(int timeoutMs) {
  const int count =
      ::epoll_wait(fd.Get(), native.data(), static_cast<int>(native.size()), timeoutMs);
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

#endif

}  // namespace vmmeta::server
