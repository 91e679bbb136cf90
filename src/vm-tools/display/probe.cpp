#include "display/virtual_display.h"

#include <fmt/format.h>

#include "scoped_cf.h"

namespace vmtools::vm {
namespace {

using vmcommon::Error;
using vmcommon::Result;

constexpr const char* paravirtDisplayClass = "AppleParavirtDisplay";
constexpr const char* resolutionSetNotification = "com.quarvelton.resolution.set";

// Whether a mode's dimension equals a requested one; a negative request matches nothing.
bool sameSize(std::size_t modeSize, std::int64_t requested) {
  return requested >= 0 && modeSize == static_cast<std::uint64_t>(requested);
}

}  // namespace

Result<std::int64_t> intProperty(io_registry_entry_t entry, const std::string& name) {
  // Declared before the value, so the value is released first and the key after it.
  const vmplatform::ScopedCF<CFStringRef> key(
      CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8));
  if (!key) {
    // Without a key no property can be found under this name.
    return Error(fmt::format("property {} not found", name));
  }
  const vmplatform::ScopedCF<CFTypeRef> value(
      IORegistryEntryCreateCFProperty(entry, key.get(), kCFAllocatorDefault, 0));
  if (!value) {
    return Error(fmt::format("property {} not found", name));
  }
  if (CFGetTypeID(value.get()) != CFNumberGetTypeID()) {
    return Error(fmt::format("property {} is not a number", name));
  }
  std::int64_t number = 0;
  if (CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberSInt64Type, &number) == 0) {
    return Error(fmt::format("could not get value of property {}", name));
  }
  return number;
}

Result<DisplayInfo> VirtualDisplayInfo() {
  CFMutableDictionaryRef matching = IOServiceMatching(paravirtDisplayClass);
  if (matching == nullptr) {
    return Error("failed to create matching dictionary");
  }
  // IOServiceGetMatchingService consumes the dictionary whether or not it finds a service, so
  // the dictionary is not ours to release.
  const vmplatform::ScopedIOObject service(
      IOServiceGetMatchingService(kIOMainPortDefault, matching));
  if (!service) {
    return Error("no AppleParavirtDisplay found");
  }
  auto width = intProperty(service.get(), "DisplayWidth");
  if (!width) {
    return width.error();
  }
  auto height = intProperty(service.get(), "DisplayHeight");
  if (!height) {
    return height.error();
  }
  return DisplayInfo{*width, *height};
}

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

}  // namespace vmtools::vm
