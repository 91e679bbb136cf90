#include "display/enforce_resolution.h"

#include "common/format.h"
#include "display/probe.h"
#include "display/resolution.h"
#include "utils/constants.h"
#include "utils/env.h"
#include "utils/log.h"

namespace vmtools {

void enforceResolution(const std::string& runMode) {
  bool enabled = true;
  const auto flag =
      vmcommon::ParseBool(utils::LookupEnv("KIVO_AUTOMATICALLY_SET_RESOLUTION").value_or("1"));
  if (flag) {
    enabled = *flag;
  } else {
    // Reported in every run mode, so a bad value shows up in the daemon's log as well.
    utils::Logf("Could not parse automatically set resolution flag, defaulting to true: {}",
                flag.error().Text());
  }
  if (runMode != constants::AgentMode || !enabled) {
    return;
  }
  const auto info = vm::VirtualDisplayInfo();
  if (!info) {
    utils::Logf("Error getting display info: {}", info.error().Text());
    return;
  }
  if (auto set = vm::SetDisplayResolution(info->DisplayWidth, info->DisplayHeight); !set) {
    utils::Logf("Error setting display resolution: {}", set.error().Text());
    return;
  }
  utils::Logf("Successfully set display resolution to {}x{}", info->DisplayWidth,
              info->DisplayHeight);
}

}  // namespace vmtools
