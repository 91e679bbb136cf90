#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names under which the service answers. A web page that has rebound its own site's name to
// the service's address sends that site's name as the host of every request it makes, so a
// request whose host is not one of these is not for the service.
namespace vmmeta::router {

class HostNames {
 public:
  // Every host is accepted while the list is empty (services on the loopback in tests and
  // benchmarks, which clients reach under any name).
  HostNames() = default;
  // `names` must be well formed (see Normalize).
  explicit HostNames(const std::vector<std::string>& names);

  // Whether a request naming `host` (an absolute target's host, else the Host header's value) is
  // for the service. A request with no host at all (HTTP/1.0 without Host) is.
  [[nodiscard]] bool Allows(std::string_view host) const;

  // The form in which a name compares: a host name or address in lower case, with its port unless
  // the port is 80. Empty when `name` is not a host name, an IPv4 address or a bracketed IPv6
  // address, optionally followed by ":" and a port number.
  [[nodiscard]] static std::optional<std::string> Normalize(std::string_view name);

 private:
  std::vector<std::string> names;
};

}  // namespace vmmeta::router
