#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The IDs of requests that bring none of their own.
namespace vmmeta::router {

// The request-ID prefix of this process: the host name ("localhost" when it has none), "/", and
// ten characters drawn from the system's random source, base64 without "+" and "/". Drawn once,
// at the first call.
const std::string& RequestIDPrefix();

// Numbers the requests: prefix-000001, prefix-000002, ... (more digits past 999999).
class RequestIDs {
 public:
  // Puts the next ID in `id`, in place. Any thread.
  void Next(std::string& id);

 private:
  std::atomic<uint64_t> count{0};
};

}  // namespace vmmeta::router
