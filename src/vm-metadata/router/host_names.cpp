/*
 * Decides whether a request's host is one the service answers to. The constructor and Allows both
 * pass names through Normalize, so the final comparison is plain string equality. Normalize splits
 * off the port, checks the characters of the host, and rebuilds the name in lower case with any
 * port other than 80.
 */
#include "router/host_names.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/hex.h"

namespace vmmeta::router {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
  const char lower = vmcommon::AsciiLower(c);
  return isDigit(c) || (lower >= 'a' && lower <= 'z') || c == '-' || c == '.' || c == '_';
}

// The number of a port given in decimal, from 1 to 65535.
std::optional<unsigned> portNumber(std::string_view port) {
  // Five digits at most keep the sum below from overflowing. Leading zeros count towards the
  // limit: "00080" is 80, "000080" is refused.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

HostNames::HostNames(const std::vector<std::string>& given) {
  for (const std::string& name : given) {
    if (auto normal = Normalize(name)) {
      names.push_back(std::move(*normal));
    }
  }
}

std::optional<std::string> HostNames::Normalize(std::string_view name) {
  std::string_view host = name;
  std::optional<unsigned> port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // At least two characters must stand between the brackets: "[::]" closes at index 3 and
    // passes, "[a]" closes at 2 and is refused.
    if (close == std::string_view::npos || close < 3 ||
        !std::all_of(
            host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(close),
            [](char c) { return vmcommon::HexDigitValue(c) >= 0 || c == ':' || c == '.'; })) {
      return std::nullopt;
    }
    std::string_view rest = host.substr(close + 1);
    // The brackets stay part of the host, which keeps the address apart from a port added later.
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::nullopt;
      }
      port = portNumber(rest.substr(1));
      if (!port) {
        return std::nullopt;
      }
    }
  } else {
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
      // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves ":1"
      // as the port, which is not all digits.
      port = portNumber(host.substr(colon + 1));
      host = host.substr(0, colon);
      if (!port) {
        return std::nullopt;
      }
    }
    // The empty test matters because all_of is true for an empty range; ":8080" would otherwise
    // pass.
    if (host.empty() || !std::all_of(host.begin(), host.end(), isNameChar)) {
      return std::nullopt;
    }
  }
  std::string normal;
  normal.reserve(name.size());
  for (const char c : host) {
    normal.push_back(vmcommon::AsciiLower(c));
  }
  // Port 80 is the service's own, and clients name it or leave it out alike.
  if (port && *port != 80) {
    // The port is rewritten from its number, so "Example.com:08080" becomes "example.com:8080",
    // while "Example.com:80" is just "example.com".
    normal += ':';
    normal += std::to_string(*port);
  }
  return normal;
}

bool HostNames::Allows(std::string_view host) const {
  if (names.empty() || host.empty()) {
    return true;
  }
  // Once the list has names, a host that Normalize cannot read is refused.
  const std::optional<std::string> normal = Normalize(host);
  return normal && std::find(names.begin(), names.end(), *normal) != names.end();
}

}  // namespace vmmeta::router
