#pragma once

#include <cstdint>
#include <string>

#include "apple_api.h"
#include "common/result.h"

// The virtual display's size from the I/O registry. Start-up code: call from one task at a time.
// Every platform object made here is released before each function returns.
namespace vmtools::display {

// The size of the host's paravirtual display, as the registry holds it.
struct DisplayInfo {
  std::int64_t DisplayWidth = 0;
  std::int64_t DisplayHeight = 0;
};

// Reads "DisplayWidth" and "DisplayHeight" of the "AppleParavirtDisplay" service. Errors:
// "failed to create matching dictionary", "no AppleParavirtDisplay found", or intProperty's
// error for the first property that fails (the height is not read when the width fails).
vmcommon::Result<DisplayInfo> VirtualDisplayInfo();

// The registry property `name` of `entry` as a signed 64-bit integer. Errors: "property NAME not
// found", "property NAME is not a number", "could not get value of property NAME".
vmcommon::Result<std::int64_t> intProperty(io_registry_entry_t entry, const std::string& name);

}  // namespace vmtools::display
