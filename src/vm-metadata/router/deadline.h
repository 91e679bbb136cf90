#pragma once

#include <chrono>

#include "router/http.h"

// The deadline step: a request gets a deadline when it reaches the step; one that outlived it
// without an answer is answered 504 once the handler returns. The handlers do not look at it.
namespace vmmeta::router {

// Gives `request` its deadline, `timeout` after `start`.
inline void SetDeadline(Request& request, std::chrono::steady_clock::time_point start,
                        std::chrono::nanoseconds timeout) {
  request.Deadline = start + timeout;
}

// The end of the step, on every way out of the rest of the chain: answers 504 if the deadline
// has passed (which has no effect on a request already answered). Returns the time it read,
// which the request log takes as the end of the request.
std::chrono::steady_clock::time_point EndDeadline(ResponseWriter& w, const Request& request);

}  // namespace vmmeta::router
