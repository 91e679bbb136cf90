#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "router/router.h"
#include "server/connection_tally.h"

// The HTTP/1.1 server of the metadata API: plain TCP, keep-alive, the requests of a connection in
// order and connections at the same time, and no time-outs of its own. A request that cannot be
// parsed is answered 400 and its connection closed. Connections are served by a few event-loop
// threads, each with connections of its own, so that a request costs no thread switch (on a
// virtual machine a switch costs more than the request); each loop waits for readiness as nginx
// does, edge-triggered, so that a request costs no more system calls than nginx spends on it.
// A handler runs on its connection's loop: handlers must not block.
namespace vmmeta::server {

struct Options {
  // Event-loop threads serving connections (one more accepts them); each runs the connections
  // handed to it, in turn, and shares none with another. One loop answers as many requests as
  // nginx's one worker does here with the shorter tail: more loops wake up more often, and each
  // wake-up can wait for a processor.
  int Threads = 1;
};

class Server {
 public:
  // Opens a listening socket on `address` (an IPv4 or IPv6 literal) and `port` (0: any free
  // port). Errors read like: listen tcp 169.254.169.254:80: bind: cannot assign requested
  // address.
  static vmcommon::Result<std::shared_ptr<Server>> Listen(const std::string& address, uint16_t port,
                                                          std::shared_ptr<const router::Router> r,
                                                          Options options = {});

  // The port actually bound.
  [[nodiscard]] uint16_t Port() const { return port; }

  // Accepts and serves connections until Stop, or until accepting fails for good, which is the
  // error returned. Call once; it returns only then.
  vmcommon::Result<void> Serve();

  // Makes Serve stop accepting, close every connection and return, and waits until it has. Any
  // thread but a serving one may call it, more than once, before or after Serve.
  void Stop();

  // Not for callers: Listen makes servers.
  Server(vmcommon::UniqueFd listenFd, uint16_t boundPort, std::shared_ptr<const router::Router> r,
         Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  // Marks the server serving, with `stop` to end it; false when it is stopping, serving or has
  // served.
  bool beginServing(std::function<void()> stop);
  // Marks the end of serving, for Stop to return.
  void endServing();

  vmcommon::UniqueFd listener;  // closed, under stateMutex, when Serve ends
  const uint16_t port;
  const std::shared_ptr<const router::Router> router;
  const Options options;

  // The connections of every loop.
  connectionTally tally;

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  // Guarded by stateMutex.
  bool stopping = false;
  bool serving = false;
  std::function<void()> stopServing;  // set while Serve runs
};

}  // namespace vmmeta::server
