#pragma once

#include <cstdint>

#include "common/result.h"

// Switching the main display to a size, and telling the desktop about it. Start-up code: call
// from one task at a time. Every platform object made here is released before each function
// returns.
namespace vmtools::display {

// Switches the main display to the first of its modes that has exactly this size, even when it
// is the current one, then posts the change notification. Errors: "failed to get display modes",
// "display mode WxH not found", "failed to set display mode: CODE", or postChangeNotification's.
vmcommon::Result<void> SetDisplayResolution(std::int64_t width, std::int64_t height);

// Posts the Darwin notification "com.quarvelton.resolution.set". Error: "failed to post
// notification, status code: N".
vmcommon::Result<void> postChangeNotification();

}  // namespace vmtools::display
