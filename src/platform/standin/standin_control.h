#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test knobs of the simulated machine behind standin/apple_api.h. Non-Apple builds only.
namespace vmplatform::standin {

// Counts since the last ResetCounters.
struct Counters {
  std::int64_t Created = 0;   // CF objects and IO handles handed out to the caller
  std::int64_t Released = 0;  // of those, released (a consumed matching dictionary included)
  std::int64_t Misuses = 0;   // releases of objects that are not live, calls given dead objects
};

Counters GetCounters();

// CF objects and IO handles handed out and not yet released, now.
std::int64_t LiveObjects();

// The platform calls made since the last ResetCounters, in order, one line each: the call's
// name, and for some a detail ("IORegistryEntryCreateCFProperty DisplayWidth",
// "CFRelease CFNumber", "notify_post com.example.name").
std::vector<std::string> Calls();

// Clears the counters and the call list; live objects stay live.
void ResetCounters();

}  // namespace vmplatform::standin
