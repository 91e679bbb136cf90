#pragma once

// The Apple calls the agent makes, from the real frameworks. Only macOS builds see this folder;
// elsewhere standin/apple_api.h declares the same names over a simulated machine.
//
// IOKit: IOServiceMatching, IOServiceGetMatchingService, IORegistryEntryCreateCFProperty,
// IOObjectRelease, kIOMainPortDefault. CoreFoundation: CFStringCreateWithCString, CFGetTypeID,
// CFNumberGetTypeID, CFNumberGetValue, CFArrayGetCount, CFArrayGetValueAtIndex, CFRelease.
// CoreGraphics: CGMainDisplayID, CGDisplayCopyAllDisplayModes, CGDisplayModeGetWidth,
// CGDisplayModeGetHeight, CGDisplaySetDisplayMode. Darwin notifications: notify_post.
// Objective-C runtime: objc_getClass, sel_registerName, objc_msgSend, id, SEL, NSInteger, and
// the autorelease pool calls below. The class messaged (NSPasteboard) comes from AppKit, which is
// not linked: the agent loads it (dlopen, AppKitImage below) when it first uses the pasteboard,
// so that the root daemon, which never does, runs without AppKit and the window server's client
// frameworks.

// objc_msgSend declared without a type, so that each call casts it to the exact type of its
// method (the default for arm64; set here for every architecture before any header reads it).
#ifndef OBJC_OLD_DISPATCH_PROTOTYPES
#define OBJC_OLD_DISPATCH_PROTOTYPES 0
#endif

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>
#include <dlfcn.h>
#include <notify.h>
#include <objc/NSObjCRuntime.h>
#include <objc/message.h>
#include <objc/runtime.h>

// The calls that @autoreleasepool compiles to. libobjc exports them (and has since OS X 10.7),
// but no header of the SDK declares them, so they are declared here with the runtime's types.
extern "C" {
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* context);
}

namespace vmplatform {

// AppKit's image, as dlopen takes it.
inline constexpr const char* AppKitImage = "/System/Library/Frameworks/AppKit.framework/AppKit";

}  // namespace vmplatform
