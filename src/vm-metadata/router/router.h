#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "router/host_names.h"
#include "router/http.h"

// The service's router: five request steps (request ID, real client address, request log,
// failure recovery, deadline) and the check of the request's host in front of a route tree with
// mounted sub-routers.
namespace vmmeta::router {

// A route multiplexer: static patterns and patterns ending in "*", each with a handler per
// method or one for every method. Read-only once serving begins.
class Mux {
 public:
  // Registers `handler` for `method` and `pattern`.
  void Method(const std::string& method, const std::string& pattern, Handler handler);
  void Get(const std::string& pattern, Handler handler) {
    Method("GET", pattern, std::move(handler));
  }
  // Registers `handler` for every method of the method table.
  void Handle(const std::string& pattern, Handler handler);

  // Routes request.Route.RoutePath: the handler, or 405 (empty body) when the pattern has no
  // handler for the method or the method is not in the table, or the 404 text answer.
  void Route(ResponseWriter& w, Request& request) const;

 private:
  struct route {
    std::string pattern;  // without the trailing "*" of a wildcard
    bool wildcard = false;
    std::map<std::string, Handler, std::less<>> byMethod;
    Handler anyMethod;
  };
  route& routeFor(const std::string& pattern);

  std::vector<route> routes;
};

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

  // Runs one request through the steps and the route tree. Safe from any number of threads.
  void ServeHTTP(ResponseWriter& w, Request& request) const;

 private:
  void route(ResponseWriter& w, Request& request) const;
  void logRequest(const Request& request, int status, size_t bytes,
                  std::chrono::nanoseconds elapsed) const;

  logger::Logger logger;
  Options options;
  router::HostNames hostNames;
  bool colour;  // standard output is a character device
  Mux root;
  // Numbers the requests that bring no ID of their own.
  mutable std::atomic<uint64_t> requestsWithoutID{0};
};

// A router with its steps installed and no routes yet.
std::shared_ptr<Router> New(logger::Logger log, Options options = {});

// The path that the root multiplexer routes for `target`: the path as received when it differs
// from the standard escaping of its decoded form (an encoded slash, %41), else the decoded path;
// the raw path when the escapes cannot be decoded. The query is not part of it.
std::string RoutePathOf(std::string_view target);

// The request log lines of requests served together (Request::LogBatch), written at Flush in one
// write. The server's event loops keep one each and flush it before they send the answers of the
// requests served together: no line is written after its answer, and fewer writes are needed
// when many requests arrive at once. One thread's at a time.
class RequestLogBatch {
 public:
  RequestLogBatch() = default;
  ~RequestLogBatch() { Flush(); }
  RequestLogBatch(const RequestLogBatch&) = delete;
  RequestLogBatch& operator=(const RequestLogBatch&) = delete;

  // Keeps `line`, to be written to `fd`.
  void Add(int fd, std::string_view line);
  // Writes the lines kept so far.
  void Flush();

 private:
  int fd = -1;
  std::string lines;
};

// The request-ID prefix of this process: host name, "/", ten random characters.
const std::string& RequestIDPrefix();

}  // namespace vmmeta::router
