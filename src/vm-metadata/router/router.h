#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "router/host_names.h"
#include "router/http.h"
#include "router/mux.h"
#include "router/request_id.h"
#include "router/request_log.h"

// The service's router: five request steps (request ID, real client address, request log,
// failure recovery, deadline) and the check of the request's host in front of a route tree with
// mounted sub-routers. The pieces have files of their own: the route tree (mux.h), the reading of
// the target (target.h), the request IDs (request_id.h), the log line (request_log.h) and the
// deadline (deadline.h).
namespace vmmeta::router {

struct Options {
  // The request deadline; an unanswered request that outlives it gets 504.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  // The names the service answers under; a request for any other host is refused with 403.
  // Empty: every host is answered.
  std::vector<std::string> HostNames;
};

class Router {
 public:
  Router(logger::Logger log, Options options);

  // Mounts a sub-router under `routeName` (begins with "/", does not end with it): the paths
  // routeName, routeName + "/" and everything below reach the sub-router, which `handler`
  // fills. Call before serving begins.
  void AddRoutes(const std::string& routeName, const std::function<void(Mux&)>& handler);

  [[nodiscard]] const logger::Logger& GetLogger() const { return logger; }

  // Runs one request through the steps and the route tree, and appends its request log line to
  // `logLines`, for the caller to write to LogOutput(): a server's event loop writes the lines
  // of the requests it served together at once, before their answers. Safe from any number of
  // threads.
  void ServeHTTP(ResponseWriter& w, Request& request, std::string& logLines) const;

  // The same, for a request served alone: its log line is written at once.
  void ServeHTTP(ResponseWriter& w, Request& request) const;

  // Where the request log lines go: the logger's output, the service's standard output.
  [[nodiscard]] int LogOutput() const { return requestLog.Output(); }

 private:
  void route(ResponseWriter& w, Request& request) const;

  logger::Logger logger;
  Options options;
  router::HostNames hostNames;
  RequestLog requestLog;
  Mux root;
  // Numbers the requests that bring no ID of their own.
  mutable RequestIDs requestIDs;
};

// A router with its steps installed and no routes yet.
std::shared_ptr<Router> New(logger::Logger log, Options options = {});

}  // namespace vmmeta::router
