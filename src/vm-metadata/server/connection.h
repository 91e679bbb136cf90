#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "router/router.h"
#include "server/connection_tally.h"
#include "server/poller.h"

namespace vmmeta::server {

// One client's connection, served by the event loop that owns it: its requests are read as they
// come, in order, each answered by the router, and the answers written in the same order. The
// loop passes on what its poller reports of the socket (Notice), then in each round has every
// connection that has something to do Serve, which hands back the request log lines, writes the
// lines of the round at once, and has the connections Send: no log line is written after its
// answer. A request that cannot
// be parsed, or that outgrows the bounds of a request, is answered 400 and ends the connection.
class connection {
 public:
  connection(vmcommon::UniqueFd socket, std::string remoteAddr, const router::Router& router,
             connectionTally& tally);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  [[nodiscard]] int Fd() const;

  // What the poller reported of the socket.
  void Notice(const readiness& ready);

  // Reads what the client has sent, as far as the socket has it ready, and has the router answer
  // each whole request; the answers wait for Send, and the requests' log lines are appended to
  // `logLines`, for the loop to write to the router's LogOutput() before it has them sent.
  void Serve(std::string& logLines);

  // Writes as much of the waiting answers as the socket takes.
  void Send();

  // Whether the connection is over: the client has gone or failed, or it had its last answer.
  [[nodiscard]] bool Ended() const;

  // Whether it can go on without the poller's word: the socket has more to read, or requests
  // wait in what was read.
  [[nodiscard]] bool HasMore() const;

  // The owning loop's bookkeeping: where the loop keeps it, and whether it is in the loop's list
  // for the next round.
  size_t Slot = 0;
  bool Queued = false;

 private:
  struct exchange;
  std::unique_ptr<exchange> state;
};

}  // namespace vmmeta::server
