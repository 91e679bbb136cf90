#include "server/event_loop.h"

namespace vmmeta::server {

vmcommon::Result<std::unique_ptr<eventLoop>> eventLoop::Open(const router::Router& router,
                                                             connectionTally& tally) {
  auto events = poller::Open();
  if (!events) {
    return events.error();
  }
  auto wake = wakeup::Open();
  if (!wake) {
    return wake.error();
  }
  if (auto added = events->Add(wake->Fd(), nullptr, poller::Watch::Reading); !added) {
    return added.error();
  }
  return std::make_unique<eventLoop>(std::move(*events), std::move(*wake), router, tally);
}

eventLoop::eventLoop(poller p, wakeup w, const router::Router& r, connectionTally& t)
    : events(std::move(p)), wake(std::move(w)), router(r), tally(t) {}

eventLoop::~eventLoop() = default;

void eventLoop::Adopt(vmcommon::UniqueFd socket, std::string remoteAddr) {
  bool first = false;
  {
    std::lock_guard lock(waitingMutex);
    first = waiting.empty();
    waiting.emplace_back(std::move(socket), std::move(remoteAddr));
  }
  // The loop takes all that waits at once: one word for them is enough.
  if (first) {
    wake.Notify();
  }
}

void eventLoop::Stop() {
  stopping.store(true, std::memory_order_relaxed);
  wake.Notify();
}

void eventLoop::Run() {
  // The request log lines of a round go out in one write, before the round's answers.
  const router::RequestLogBatch batch;
  while (!stopping.load(std::memory_order_relaxed)) {
    // A connection with more to do is served again at once, after a look for the others.
    serveRound(pending.empty() ? -1 : 0);
  }
}

void eventLoop::serveRound(int timeoutMs) {
  active.swap(pending);
  for (const readiness& ready : events.Wait(timeoutMs)) {
    if (ready.Token == nullptr) {
      wake.Drain();
      adoptWaiting();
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
    c->Serve();
  }
  router::RequestLogBatch::Flush();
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

void eventLoop::adoptWaiting() {
  std::vector<std::pair<vmcommon::UniqueFd, std::string>> taken;
  {
    std::lock_guard lock(waitingMutex);
    taken.swap(waiting);
  }
  for (auto& [socket, remoteAddr] : taken) {
    auto c = std::make_unique<connection>(std::move(socket), std::move(remoteAddr), router, tally);
    // The poller reports at once what the client has sent already.
    if (!events.Add(c->Fd(), c.get(), poller::Watch::ReadingAndWriting)) {
      continue;  // closed: the client sees its connection end
    }
    c->Slot = connections.size();
    connections.push_back(std::move(c));
  }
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
