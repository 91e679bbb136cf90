#pragma once

#include "utils/settings.h"

namespace vmtools::display {

// Switches the main display to the virtual display's size, for run mode exactly "agent" and
// unless KIVO_AUTOMATICALLY_SET_RESOLUTION says false. Logs failures; never stops start-up.
void enforceResolution(utils::Mode runMode);

}  // namespace vmtools::display
