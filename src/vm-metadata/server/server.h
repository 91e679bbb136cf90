#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "router/router.h"

// The HTTP/1.1 server of the metadata API: plain TCP, keep-alive, one thread per connection
// (the requests of a connection in order, connections at the same time), and no time-outs of
// its own. A request that cannot be parsed is answered 400 and its connection closed.
namespace vmmeta::server {

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Opens a listening socket on `address` (an IPv4 or IPv6 literal) and `port` (0: any free
  // port). Errors read like: listen tcp 169.254.169.254:80: bind: cannot assign requested
  // address.
  static vmcommon::Result<std::shared_ptr<Server>> Listen(const std::string& address, uint16_t port,
                                                          std::shared_ptr<const router::Router> r);

  // The port actually bound.
  uint16_t Port() const { return port; }

  // Accepts connections and serves each in a thread of its own until Stop, or until accepting
  // fails for good, which is the error returned. Call once.
  vmcommon::Result<void> Serve();

  // Stops accepting, shuts down every open connection and waits until their threads are done.
  // Any thread may call it, more than once.
  void Stop();

  // Not for callers: Listen makes servers.
  Server(vmcommon::UniqueFd listenFd, vmcommon::UniqueFd wakeRead, vmcommon::UniqueFd wakeWrite,
         uint16_t boundPort, std::shared_ptr<const router::Router> r);
  ~Server();

 private:
  void serveConnection(int fd, const std::string& remoteAddr);

  vmcommon::UniqueFd listener;
  // A pipe whose read end wakes the accept loop when Stop writes to it.
  vmcommon::UniqueFd wakeRead;
  vmcommon::UniqueFd wakeWrite;
  const uint16_t port;
  const std::shared_ptr<const router::Router> router;

  std::mutex connectionsMutex;
  std::condition_variable connectionsDone;
  // Guarded by connectionsMutex.
  std::set<int> connections;
  int connectionThreads = 0;
  bool stopping = false;
};

}  // namespace vmmeta::server
