/*
 * Keeps the routes in a list and picks one for each request in two passes, static patterns first
 * and wildcards second. Registration goes through routeFor, so all handlers of one pattern gather
 * in one entry. Only after the pattern is settled does the method choose the handler.
 */
#include "router/mux.h"

#include <array>
#include <string_view>

namespace vmmeta::router {
namespace {

constexpr std::array<std::string_view, 9> methodTable{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

bool knownMethod(std::string_view method) {
  for (std::string_view m : methodTable) {
    if (m == method) {
      return true;
    }
  }
  return false;
}

void notFound(ResponseWriter& w) { WritePlainText(w, 404, "404 page not found\n"); }

void methodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

}  // namespace

Mux::route& Mux::routeFor(const std::string& pattern) {
  const bool wildcard = !pattern.empty() && pattern.back() == '*';
  const std::string fixed = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
  for (route& r : routes) {
    if (r.pattern == fixed && r.wildcard == wildcard) {
      return r;
    }
  }
  route& added = routes.emplace_back();
  added.pattern = fixed;
  added.wildcard = wildcard;
  return added;
}

void Mux::Method(const std::string& method, const std::string& pattern, Handler handler) {
  routeFor(pattern).byMethod[method] = std::move(handler);
}

void Mux::Handle(const std::string& pattern, Handler handler) {
  routeFor(pattern).anyMethod = std::move(handler);
}

void Mux::Route(ResponseWriter& w, Request& request) const {
  // Checked before the path, so an unlisted method gets 405 even where no route matches.
  if (!knownMethod(request.Method)) {
    methodNotAllowed(w);
    return;
  }
  const std::string& path = request.Route.RoutePath;
  const route* found = nullptr;
  for (const route& r : routes) {
    if (!r.wildcard && r.pattern == path) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    for (const route& r : routes) {
      if (r.wildcard && path.starts_with(r.pattern) &&
          (found == nullptr || r.pattern.size() > found->pattern.size())) {
        found = &r;
      }
    }
    if (found != nullptr) {
      request.Route.URLParams.push_back(path.substr(found->pattern.size()));
    }
  }
  if (found == nullptr) {
    notFound(w);
    return;
  }
  // A handler for the exact method goes before the one for every method. If neither exists the
  // answer is 405, with no second try at a shorter wildcard.
  if (const auto it = found->byMethod.find(request.Method); it != found->byMethod.end()) {
    it->second(w, request);
    return;
  }
  if (found->anyMethod) {
    found->anyMethod(w, request);
    return;
  }
  methodNotAllowed(w);
}

}  // namespace vmmeta::router
