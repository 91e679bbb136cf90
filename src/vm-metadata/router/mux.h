#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "router/http.h"

namespace vmmeta::router {

// A route multiplexer: static patterns and patterns ending in "*", each with a handler per
// method or one for every method. Patterns compare byte for byte, case included; where a static
// pattern and a wildcard both match, the static one wins, and among wildcards the longest.
// Read-only once serving begins.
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
  // handler for the method or the method is not in the table, or the 404 text answer. What a
  // wildcard matched is pushed onto request.Route.URLParams.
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

}  // namespace vmmeta::router
