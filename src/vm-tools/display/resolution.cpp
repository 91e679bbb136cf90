#include "display/resolution.h"

#include <fmt/format.h>

#include "apple_api.h"
#include "scoped_cf.h"

namespace vmtools::display {
namespace {

using vmcommon::Error;
using vmcommon::Result;

constexpr const char* resolutionSetNotification = "com.quarvelton.resolution.set";

// Whether a mode's dimension equals a requested one; a negative request matches nothing.
bool sameSize(std::size_t modeSize, std::int64_t requested) {
  return requested >= 0 && modeSize == static_cast<std::uint64_t>(requested);
}

}  // namespace

Result<void> SetDisplayResolution(std::int64_t width, std::int64_t height) {
  const CGDirectDisplayID display = CGMainDisplayID();
  const vmplatform::ScopedCF<CFArrayRef> modes(CGDisplayCopyAllDisplayModes(display, nullptr));
  if (!modes) {
    return Error("failed to get display modes");
  }
  // The array's order decides between modes of the same size: the first one wins.
  CGDisplayModeRef chosen = nullptr;
  const CFIndex count = CFArrayGetCount(modes.get());
  for (CFIndex i = 0; i < count && chosen == nullptr; ++i) {
    // The array owns its modes; they live as long as `modes`.
    auto* mode =
        static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes.get(), i)));
    if (sameSize(CGDisplayModeGetWidth(mode), width) &&
        sameSize(CGDisplayModeGetHeight(mode), height)) {
      chosen = mode;
    }
  }
  if (chosen == nullptr) {
    return Error(fmt::format("display mode {}x{} not found", width, height));
  }
  if (const CGError result = CGDisplaySetDisplayMode(display, chosen, nullptr);
      result != kCGErrorSuccess) {
    return Error(fmt::format("failed to set display mode: {}", static_cast<std::int32_t>(result)));
  }
  return postChangeNotification();
}

Result<void> postChangeNotification() {
  const std::uint32_t status = notify_post(resolutionSetNotification);
  if (status != 0) {
    return Error(fmt::format("failed to post notification, status code: {}", status));
  }
  return vmcommon::Ok();
}

}  // namespace vmtools::display
