#include "display/probe.h"

#include <fmt/format.h>

#include "scoped_cf.h"

namespace vmtools::display {
namespace {

using vmcommon::Error;
using vmcommon::Result;

constexpr const char* paravirtDisplayClass = "AppleParavirtDisplay";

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

}  // namespace vmtools::display
