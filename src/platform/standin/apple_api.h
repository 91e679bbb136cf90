#pragma once

// The Apple calls the agent makes, declared with the names, types and ownership rules of the real
// IOKit, CoreFoundation, CoreGraphics, notify and Objective-C runtime interfaces, over a simulated
// machine. Code written against darwin/apple_api.h compiles unchanged against this header.
//
// The machine is described by the JSON file named by KIVO_SIM_PLATFORM, read afresh at each call
// that depends on it (keys and defaults in apple_api.cpp and objc_runtime.cpp); without the
// variable it has no paravirtual display and no pasteboard class. Side effects are appended as
// lines to the file named by KIVO_SIM_JOURNAL:
// "set_display_mode <W>x<H> index <I>" for each successful CGDisplaySetDisplayMode and
// "notify_post <name>" for each notify_post. Every object handed out is counted until it is
// released (standin_control.h). All calls are safe from any thread.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

using Boolean = unsigned char;
using UInt32 = std::uint32_t;
using CFIndex = long;
using CFTypeID = unsigned long;

// Distinct pointer types, as in CoreFoundation, so a missing cast fails here as it would there.
struct standinAllocator;
struct standinString;
struct standinNumber;
struct standinArray;
struct standinDictionary;

using CFTypeRef = const void*;
using CFAllocatorRef = const standinAllocator*;
using CFStringRef = const standinString*;
using CFNumberRef = const standinNumber*;
using CFArrayRef = const standinArray*;
using CFDictionaryRef = const standinDictionary*;
using CFMutableDictionaryRef = standinDictionary*;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

using CFStringEncoding = UInt32;
enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

// An enum over CFIndex, as CoreFoundation declares it (CF_ENUM), so that overloads and
// conversions behave the same against the real header.
enum CFNumberType : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberIntType = 9
};

// Creates a string from a NUL-terminated text in `encoding` (UTF-8 only here); null when the
// bytes are not valid in it. The caller owns the result.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFNumberGetTypeID();
// Converts the number to `theType` into *valuePtr; false when it does not fit exactly.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFIndex CFArrayGetCount(CFArrayRef theArray);
// The element at `idx`, owned by the array.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
void CFRelease(CFTypeRef cf);

using kern_return_t = int;
using mach_port_t = unsigned int;
using io_object_t = mach_port_t;
using io_service_t = io_object_t;
using io_registry_entry_t = io_object_t;
using IOOptionBits = UInt32;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr mach_port_t kIOMainPortDefault = 0;

// A matching dictionary for the registry class `name`; null on failure. The caller owns it.
CFMutableDictionaryRef IOServiceMatching(const char* name);
// The first service that matches, 0 when none does. Consumes `matching` in every case.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
// The value of the entry's property `key`, null when absent. The caller owns it.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);

using CGDirectDisplayID = std::uint32_t;
struct CGDisplayMode;
using CGDisplayModeRef = CGDisplayMode*;

enum CGError : std::int32_t {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
};

CGDirectDisplayID CGMainDisplayID();
// The display's modes, null on failure. The caller owns the array; the array owns the modes.
CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef options);
// The display's current mode, null on failure. The caller owns it: CGDisplayModeRelease.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
void CGDisplayModeRelease(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode);
CGError CGDisplaySetDisplayMode(CGDirectDisplayID display, CGDisplayModeRef mode,
                                CFDictionaryRef options);

// Posts the Darwin notification `name`; 0 on success.
std::uint32_t notify_post(const char* name);

// The Objective-C runtime as C++ reaches it: classes by name, selectors, and one message send
// that the caller casts to the exact type of the method it calls, e.g.
//   reinterpret_cast<NSInteger (*)(id, SEL)>(objc_msgSend)(object, selector).
// The machine has one class, NSPasteboard, when its description has a pasteboard and the
// stand-in's AppKit image is loaded (objc_runtime.cpp): +generalPasteboard hands out an
// autoreleased object, -changeCount the pasteboard's change counter. A message to nil returns 0; a
// message the receiver does not know is a misuse and returns 0. Objects handed out autoreleased
// count as live until their pool is popped, and one autoreleased while the thread has no pool is a
// misuse.
struct standinObjcObject;
struct standinObjcSelector;

using id = standinObjcObject*;
using SEL = standinObjcSelector*;
using NSInteger = long;

extern "C" {
// The class named `name`, null when the machine has none of that name.
id objc_getClass(const char* name);
// The one selector of this name, made on first use; never null.
SEL sel_registerName(const char* str);
// Declared without a type, as the runtime declares it: cast it to the method's type to call it.
void objc_msgSend(void);
// A pool of autoreleased objects on this thread; popping it releases what went into it and into
// every pool pushed on it since.
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* context);
}

namespace vmplatform {

// The stand-in's AppKit: a shared object of its own, built beside the stand-in, for dlopen. As
// with the real framework, the class NSPasteboard exists only while it is loaded, so code that
// forgets to load it finds no class.
extern const char* const AppKitImage;

}  // namespace vmplatform
