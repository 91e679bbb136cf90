#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

// The one HTTP request the metadata command makes, on Beast and Asio as the service is built.
namespace vmtools::metadata_command {

struct HttpAnswer {
  unsigned Status = 0;
  std::string Body;
};

struct HttpTarget {
  std::string Address;  // an IPv4 or IPv6 literal
  uint16_t Port = 80;
  std::string Host;  // the Host header
};

// GET `path` from `to` over a connection of its own, the whole exchange within `timeout`.
// Errors: no connection, a failed exchange or one that took too long, an answer that is not
// HTTP or has a body over 1 MiB.
[[gnu::cold]] vmcommon::Result<HttpAnswer> HttpGet(const HttpTarget& to, const std::string& path,
                                                   std::chrono::nanoseconds timeout);

}  // namespace vmtools::metadata_command
