#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test knobs of the simulated machine behind standin/apple_api.h. Non-Apple builds only.
namespace vmplatform::standin {

// Counts since the last ResetCounters.
struct Counters {
  // CF objects and IO handles handed out to the caller, and Objective-C objects autoreleased
  std::int64_t Created = 0;
  // of those, released (a consumed matching dictionary, a popped pool's objects included)
  std::int64_t Released = 0;
  // releases of objects that are not live, calls given dead objects, messages not understood,
  // objects autoreleased with no pool in place, pools popped that are not this thread's
  std::int64_t Misuses = 0;
};

Counters GetCounters();

// CF objects, IO handles and autoreleased objects handed out and not yet released, now.
std::int64_t LiveObjects();

// The platform calls made since the last ResetCounters, in order, one line each: the call's
// name, and for some a detail ("IORegistryEntryCreateCFProperty DisplayWidth",
// "CFRelease CFNumber", "notify_post com.example.name", "objc_msgSend changeCount").
std::vector<std::string> Calls();

// Clears the counters and the call list; live objects stay live.
void ResetCounters();

}  // namespace vmplatform::standin
