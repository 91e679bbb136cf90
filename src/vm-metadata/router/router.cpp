#include "router/router.h"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>

#include "common/write_all.h"
#include "router/deadline.h"
#include "router/target.h"

namespace vmmeta::router {
namespace {

// The answer to a request for another host, such as a page that rebound its site's name to the
// service's address. The host it named is in the request log line, not echoed here.
void hostNotServed(ResponseWriter& w) {
  WritePlainText(w, 403,
                 "403 forbidden: the request's host is not a name of the metadata service\n");
}

// The failure report of the recovery step, on standard error.
void reportFailure(std::string_view what, const Request& request) {
  const std::string report =
      fmt::format("\n panic: {}\n\n -> {} {} (request {}, route {})\n", what, request.Method,
                  request.Target, request.RequestID, request.Route.RoutePath);
  (void)vmcommon::WriteAll(STDERR_FILENO, report);
}

}  // namespace

Router::Router(logger::Logger log, Options opts)
    : logger(log),
      options(std::move(opts)),
      hostNames(options.HostNames),
      requestLog(logger.Output()) {}

std::shared_ptr<Router> New(logger::Logger log, Options options) {
  (void)RequestIDPrefix();
  return std::make_shared<Router>(log, std::move(options));
}

void Router::AddRoutes(const std::string& routeName, const std::function<void(Mux&)>& handler) {
  auto sub = std::make_shared<Mux>();
  handler(*sub);
  const auto toRoot = [sub](ResponseWriter& w, Request& request) {
    request.Route.RoutePath.assign(1, '/');
    sub->Route(w, request);
  };
  root.Handle(routeName, toRoot);
  root.Handle(routeName + "/", toRoot);
  root.Handle(routeName + "/*", [sub](ResponseWriter& w, Request& request) {
    // Assigned in place: the path's buffer stays for the connection's next request.
    request.Route.RoutePath.assign(1, '/').append(request.Route.URLParams.back());
    sub->Route(w, request);
  });
}

void Router::route(ResponseWriter& w, Request& request) const {
  ReadTarget(request);
  root.Route(w, request);
}

void Router::ServeHTTP(ResponseWriter& w, Request& request, std::string& logLines) const {
  // Step 1: request ID.
  if (const std::string_view given = request.Header.Get("X-Request-Id"); !given.empty()) {
    request.RequestID = std::string(given);
  } else {
    requestIDs.Next(request.RequestID);
  }

  // Step 2: real client address.
  if (const std::string_view realIP = request.Header.Get("X-Real-IP"); !realIP.empty()) {
    request.RemoteAddr = std::string(realIP);
  } else if (const std::string_view forwarded = request.Header.Get("X-Forwarded-For");
             !forwarded.empty()) {
    request.RemoteAddr = std::string(forwarded.substr(0, forwarded.find(", ")));
  }

  // Step 3: request log.
  AnswerRecorder recorder(w);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end;

  // Step 4: failure recovery.
  try {
    // Step 5: deadline.
    SetDeadline(request, start, options.Timeout);
    if (hostNames.Allows(request.Host)) {
      route(recorder, request);
    } else {
      hostNotServed(recorder);
    }
    end = EndDeadline(recorder, request);
  } catch (const std::exception& e) {
    end = EndDeadline(recorder, request);
    reportFailure(e.what(), request);
    recorder.WriteHeader(500);
  } catch (...) {
    end = EndDeadline(recorder, request);
    reportFailure("unknown failure", request);
    recorder.WriteHeader(500);
  }

  requestLog.Append(logLines, request, recorder.Status(), recorder.Bytes(), end - start);
}

void Router::ServeHTTP(ResponseWriter& w, Request& request) const {
  // One buffer per thread, kept from line to line.
  thread_local std::string line;
  line.clear();
  ServeHTTP(w, request, line);
  (void)vmcommon::WriteAll(LogOutput(), line);
}

}  // namespace vmmeta::router
