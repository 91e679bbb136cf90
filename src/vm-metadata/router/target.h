#pragma once

#include <string>
#include <string_view>

#include "router/http.h"

// The request target, read once by the router: the path that the root multiplexer routes, and the
// URL that the handlers read.
namespace vmmeta::router {

// Sets request.Route.RoutePath (RoutePathOf, "/" for an empty path) and request.URL (ParseURL)
// from request.Target.
void ReadTarget(Request& request);

// The path that the root multiplexer routes for `target`: the path as received when it differs
// from the standard escaping of its decoded form (an encoded slash, %41), else the decoded path;
// the raw path when the escapes cannot be decoded. The query is not part of it.
std::string RoutePathOf(std::string_view target);

// The URL of `target` as the handlers read it (see ResolvedURL). Its Error reads like
// `parse "/metadata/%zz": invalid URL escape "%zz"`, in the words of the usual URL parsers.
ResolvedURL ParseURL(std::string_view target);

// ParseURL without its shortcut for plain paths: always the full resolution.
ResolvedURL ResolveURL(std::string_view target);

}  // namespace vmmeta::router
