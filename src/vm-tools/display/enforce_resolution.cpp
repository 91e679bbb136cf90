#include "display/enforce_resolution.h"

#include "common/format.h"
#include "display/probe.h"
#include "display/resolution.h"
#include "utils/constants.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace vmtools::display {

void enforceResolution(utils::Mode runMode) {
  // Read in every run mode, so a bad value shows up in the daemon's log as well.
  const bool enabled = utils::AutomaticallySetResolution();
  if (runMode != utils::Mode::Agent || !enabled) {
    return;
  }
  const auto info = VirtualDisplayInfo();
  if (!info) {
    utils::Logf("Error getting display info: {}", info.error().Text());
    return;
  }
  if (auto set = SetDisplayResolution(info->DisplayWidth, info->DisplayHeight); !set) {
    utils::Logf("Error setting display resolution: {}", set.error().Text());
    return;
  }
  utils::Logf("Successfully set display resolution to {}x{}", info->DisplayWidth,
              info->DisplayHeight);
}

}  // namespace vmtools::display
