#pragma once

// The Apple calls the agent makes, from the real frameworks. Only macOS builds see this folder;
// elsewhere standin/apple_api.h declares the same names over a simulated machine.
//
// IOKit: IOServiceMatching, IOServiceGetMatchingService, IORegistryEntryCreateCFProperty,
// IOObjectRelease, kIOMainPortDefault. CoreFoundation: CFStringCreateWithCString, CFGetTypeID,
// CFNumberGetTypeID, CFNumberGetValue, CFArrayGetCount, CFArrayGetValueAtIndex, CFRelease.
// CoreGraphics: CGMainDisplayID, CGDisplayCopyAllDisplayModes, CGDisplayModeGetWidth,
// CGDisplayModeGetHeight, CGDisplaySetDisplayMode. Darwin notifications: notify_post.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>
#include <notify.h>
