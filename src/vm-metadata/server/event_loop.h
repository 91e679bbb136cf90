#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "router/router.h"
#include "server/connection.h"
#include "server/connection_tally.h"
#include "server/poller.h"
#include "server/wakeup.h"

namespace vmmeta::server {

// One thread's connections and the readiness loop that serves them: it waits in its poller,
// then lets every connection that has something to do read and answer its requests, writes
// their request log lines at once, and has the answers sent. A connection alone on its loop thus
// costs four system calls a request: the wait, the read (short: all there was), the log line and
// the answer. A handler runs on its connection's loop: handlers must not block.
class eventLoop {
 public:
  // Errors are the poller's or the wakeup's.
  static vmcommon::Result<std::unique_ptr<eventLoop>> Open(const router::Router& router,
                                                           connectionTally& tally);

  // Hands a new connection to the loop: registers it with the loop's poller at once, so that the
  // loop learns of it from the client's first request and needs no word of its own. Any thread.
  void Adopt(vmcommon::UniqueFd socket, std::string remoteAddr);

  // Makes Run return, now or as soon as it starts. Any thread.
  void Stop();

  // Serves the loop's connections until Stop.
  void Run();

  // Closes every connection, served or still waiting to be.
  ~eventLoop();
  eventLoop(const eventLoop&) = delete;
  eventLoop& operator=(const eventLoop&) = delete;

  // Not for callers: Open makes loops.
  eventLoop(wakeablePoller w, const router::Router& r, connectionTally& t);

 private:
  // One round: what the poller found, then Serve, the log lines, Send.
  void serveRound(int timeoutMs);
  void writeLogLines();
  void adoptWaiting();
  void close(connection& c);

  poller events;
  wakeup wake;
  const router::Router& router;
  connectionTally& tally;
  std::atomic<bool> stopping = false;

  std::mutex waitingMutex;
  // Guarded by waitingMutex: connections handed over and not yet in `connections`, and those of
  // them that the poller refused.
  std::vector<std::unique_ptr<connection>> waiting;
  std::vector<connection*> unregistered;
  // Set when either list has grown, before the poller can report the connection: the loop looks
  // at them only when it is set.
  std::atomic<bool> handedOver = false;

  // The loop thread's own.
  // The request log lines of a round, written in one write before the round's answers.
  std::string logLines;
  std::vector<std::unique_ptr<connection>> connections;  // each at its Slot
  std::vector<connection*> active;                       // this round's
  std::vector<connection*> pending;  // the next round's, which need no word of the poller
};

}  // namespace vmmeta::server
