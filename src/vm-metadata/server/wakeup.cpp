/*
 * Carries a wake-up between threads as a byte in a pipe: Notify writes it, the poller reports the
 * reading end, and the waiter then calls Drain.
 */
#include "server/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "common/cloexec_fd.h"

namespace vmmeta::server {

vmcommon::Result<wakeup> wakeup::Open() {
  auto pipe = vmcommon::MakePipe();
  if (!pipe) {
    return pipe.error();
  }
  // Blocking ends would stall Notify on a full pipe, and Drain on one just emptied.
  for (const vmcommon::UniqueFd* end : {&pipe->read, &pipe->write}) {
    ::fcntl(end->Get(), F_SETFL, ::fcntl(end->Get(), F_GETFL) | O_NONBLOCK);
  }
  return wakeup(std::move(pipe->read), std::move(pipe->write));
}

void wakeup::Notify() const {
  const char byte = 0;
  (void)::write(writer.Get(), &byte, 1);
}

void wakeup::Drain() const {
  // With 100 bytes waiting, reads return 64, then 36, and the loop ends; with exactly 64, the
  // second read fails with -1 and ends it.
  std::array<char, 64> bytes{};
  // A read shorter than the buffer has emptied the pipe.
  while (::read(reader.Get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
  }
}

vmcommon::Result<wakeablePoller> wakeablePoller::Open() {
  auto events = poller::Open();
  if (!events) {
    return events.error();
  }
  auto wake = wakeup::Open();
  if (!wake) {
    return wake.error();
  }
  // Other descriptors added to this poller need non-null tokens, or their reports would pass for
  // wake-ups.
  if (auto added = events->Add(wake->Fd(), nullptr, poller::Watch::Reading); !added) {
    return added.error();
  }
  return wakeablePoller{.Events = std::move(*events), .Wake = std::move(*wake)};
}

}  // namespace vmmeta::server
