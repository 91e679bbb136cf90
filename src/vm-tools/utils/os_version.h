#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace vmtools::utils {

// The guest's OS version from "sw_vers -productVersion", one trailing line feed removed. Always
// logs the command's exit code and both outputs. An error leaves the version empty.
vmcommon::Result<std::string> GetOSVersion();

// The probe the handshake calls; tests put another in its place.
extern std::function<vmcommon::Result<std::string>()> getOSVersion;

}  // namespace vmtools::utils
