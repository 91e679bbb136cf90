#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "common/result.h"

// Waiting for many descriptors at once: epoll on Linux (poller_epoll.cpp), kqueue on macOS
// (poller_kqueue.cpp); the build picks the one of the platform.
namespace vmmeta::server {

// What a wait found of one descriptor. Readable: there is data, the end of the stream or an
// error to read. Writable: there is room, or an error to learn by writing. Ended: the peer has
// closed its end, or the connection failed; the end is among what is to read, so that a read
// that comes back short has not taken all there is.
struct readiness {
  void* Token = nullptr;
  bool Readable = false;
  bool Writable = false;
  bool Ended = false;
};

// Edge-triggered readiness of many descriptors: each is registered once, and reported again only
// when something has changed since its last report (data came, room was made). The owner of a
// descriptor therefore keeps its own "ready" flag and clears it only once a read comes back
// short or a call fails with EAGAIN; until then nothing is waited for, and no system call is
// spent re-arming it.
class poller {
 public:
  // What to report of a descriptor. Accepting is the exception to the edges: a listening socket
  // is reported for as long as a connection waits on it, so that its owner takes one per report
  // and learns that none is left without a failed accept.
  enum class Watch { Reading, ReadingAndWriting, Accepting };

  // The most descriptors one Wait reports.
  static constexpr size_t Batch = 64;

  // A poller of its own kernel queue, closed with it. Errors read "epoll_create1: <reason>" or
  // "kqueue: <reason>".
  static vmcommon::Result<poller> Open();

  // Reports `fd` as `token` from now on, for what `watch` names. Errors read "epoll_ctl:
  // <reason>" or "kevent: <reason>".
  vmcommon::Result<void> Add(int fd, void* token, Watch watch);

  // Stops reporting `fd`. Call it before closing a descriptor of Add: a process started in the
  // meantime may hold a copy of it for a while, and epoll would go on reporting the open file.
  void Remove(int fd, Watch watch);

  // Waits until some descriptor is ready, or `timeoutMs` have passed (-1: no limit); what was
  // found, nothing after the time-out or a signal. Valid until the next Wait.
  std::span<const readiness> Wait(int timeoutMs);

  poller(poller&&) noexcept;
  poller& operator=(poller&&) noexcept;
  ~poller();

 private:
  // The kernel queue and the buffer its waits fill, of the platform's kind.
  struct kernelQueue;
  explicit poller(std::unique_ptr<kernelQueue> q);

  std::unique_ptr<kernelQueue> queue;
  std::array<readiness, Batch> found{};
};

}  // namespace vmmeta::server
