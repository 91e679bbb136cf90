/*
 * Reads the clock once, so the deadline test and the returned end time agree; reaching the
 * deadline exactly counts as passed.
 */
#include "router/deadline.h"

namespace vmmeta::router {

std::chrono::steady_clock::time_point EndDeadline(ResponseWriter& w, const Request& request) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= request.Deadline) {
    w.WriteHeader(504);
  }
  return now;
}

}  // namespace vmmeta::router
