#include "server/event_loop.h"

#include "common/write_all.h"

namespace vmmeta::server {

vmcommon::Result<std::unique_ptr<eventLoop>> eventLoop::Open(const router::Router& router,
                                                             connectionTally& tally) {
  auto waiting = wakeablePoller::Open();
  if (!waiting) {
    return waiting.error();
  }
  return std::make_unique<eventLoop>(std::move(*waiting), router, tally);
}

eventLoop::eventLoop(wakeablePoller w, const router::Router& r, connectionTally& t)
    : events(std::move(w.Events)), wake(std::move(w.Wake)), router(r), tally(t) {}

eventLoop::~eventLoop() = default;

void eventLoop::Adopt(vmcommon::UniqueFd socket, std::string remoteAddr) {
  auto c = std::make_unique<connection>(std::move(socket), std::move(remoteAddr), router, tally);
  connection* added = c.get();
  {
    std::lock_guard lock(waitingMutex);
    waiting.push_back(std::move(c));
    handedOver.store(true, std::memory_order_release);
  }
  // The loop may take the connection before it is registered, but hears of it only after: not
  // while this thread holds the lock, which would make the loop wait for it.
  if (events.Add(added->Fd(), added, poller::Watch::ReadingAndWriting)) {
    return;
  }
  {
    std::lock_guard lock(waitingMutex);
    unregistered.push_back(added);
    handedOver.store(true, std::memory_order_release);
  }
  wake.Notify();
}

void eventLoop::Stop() {
  stopping.store(true, std::memory_order_relaxed);
  wake.Notify();
}

void eventLoop::Run() {
  // The thread's first allocations (and the allocator's memory for the thread) come now rather
  // than in the first request.
  active.reserve(poller::Batch);
  pending.reserve(poller::Batch);
  while (!stopping.load(std::memory_order_relaxed)) {
    // A connection with more to do is served again at once, after a look for the others.
    serveRound(pending.empty() ? -1 : 0);
  }
}

void eventLoop::serveRound(int timeoutMs) {
  active.swap(pending);
  const std::span<const readiness> found = events.Wait(timeoutMs);
  if (handedOver.load(std::memory_order_acquire)) {
    adoptWaiting();
  }
  for (const readiness& ready : found) {
    if (ready.Token == nullptr) {
      wake.Drain();
      continue;
    }
    auto* c = static_cast<connection*>(ready.Token);
    c->Notice(ready);
    if (!c->Queued) {
      c->Queued = true;
      active.push_back(c);
    }
  }
  for (connection* c : active) {
    c->Serve(logLines);
  }
  writeLogLines();
  for (connection* c : active) {
    c->Send();
    c->Queued = false;
    if (c->Ended()) {
      close(*c);
    } else if (c->HasMore()) {
      c->Queued = true;
      pending.push_back(c);
    }
  }
  active.clear();
}

void eventLoop::writeLogLines() {
  if (logLines.empty()) {
    return;
  }
  (void)vmcommon::WriteAll(router.LogOutput(), logLines);
  logLines.clear();
}

void eventLoop::adoptWaiting() {
  std::lock_guard lock(waitingMutex);
  handedOver.store(false, std::memory_order_relaxed);
  for (std::unique_ptr<connection>& c : waiting) {
    c->Slot = connections.size();
    connections.push_back(std::move(c));
  }
  waiting.clear();
  // Closed: their clients see their connections end.
  for (connection* c : unregistered) {
    close(*c);
  }
  unregistered.clear();
}

void eventLoop::close(connection& c) {
  events.Remove(c.Fd(), poller::Watch::ReadingAndWriting);
  const size_t slot = c.Slot;
  if (slot + 1 != connections.size()) {
    connections[slot] = std::move(connections.back());
    connections[slot]->Slot = slot;
  }
  connections.pop_back();
}

}  // namespace vmmeta::server
