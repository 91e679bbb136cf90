// The poller on macOS: kqueue(2), kevent(2), a read filter and a write filter per descriptor,
// each EV_CLEAR (reported once per change of state, not for as long as the state holds); EV_EOF
// on the read filter is the peer's end of the stream or the connection's failure. A kqueue is not
// inherited by a child of fork; close-on-exec is set all the same.

#include <fcntl.h>
#include <sys/event.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "common/format.h"
#include "common/unique_fd.h"
#include "server/poller.h"

namespace vmmeta::server {

struct poller::kernelQueue {
  vmcommon::UniqueFd fd;
  std::array<struct kevent, Batch> native{};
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
  vmcommon::UniqueFd fd(::kqueue());
  if (!fd) {
    return failure("kqueue");
  }
  ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
  auto q = std::make_unique<kernelQueue>();
  q->fd = std::move(fd);
  return poller(std::move(q));
}

vmcommon::Result<void> poller::Add(int descriptor, void* token, Watch watch) {
  struct kevent changes[2];
  const unsigned short clear = watch == Watch::Accepting ? 0 : EV_CLEAR;
  EV_SET(&changes[0], descriptor, EVFILT_READ, EV_ADD | clear, 0, 0, token);
  EV_SET(&changes[1], descriptor, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, token);
  const int count = watch == Watch::ReadingAndWriting ? 2 : 1;
  if (::kevent(queue->fd.Get(), changes, count, nullptr, 0, nullptr) != 0) {
    return failure("kevent");
  }
  return vmcommon::Ok();
}

void poller::Remove(int descriptor, Watch watch) {
  struct kevent changes[2];
  EV_SET(&changes[0], descriptor, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&changes[1], descriptor, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  const int count = watch == Watch::ReadingAndWriting ? 2 : 1;
  (void)::kevent(queue->fd.Get(), changes, count, nullptr, 0, nullptr);
}

std::span<const readiness> poller::Wait(int timeoutMs) {
  auto& native = queue->native;
  const timespec timeout{.tv_sec = timeoutMs / 1000, .tv_nsec = (timeoutMs % 1000) * 1000000L};
  const int count = ::kevent(queue->fd.Get(), nullptr, 0, native.data(),
                             static_cast<int>(native.size()), timeoutMs < 0 ? nullptr : &timeout);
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

}  // namespace vmmeta::server
