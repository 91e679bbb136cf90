#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apple_api.h"
#include "common/result.h"

// The general pasteboard's change counter (NSPasteboard's changeCount), which every write to the
// pasteboard by any program raises: reading it costs no process, unlike pbpaste.
namespace vmtools::clipboard {

// Reads the counter through the Objective-C runtime. The first counter made in a process loads
// AppKit (which the agent does not link); the class and the selectors are looked up once, when
// the object is made. Use it from one thread at a time: each Read makes and ends an autorelease
// pool on the calling thread.
class PasteboardChangeCounter {
 public:
  PasteboardChangeCounter();

  // The counter now. Errors: "cannot load AppKit: WHY", "class NSPasteboard not found" (AppKit
  // loaded without it) or "no general pasteboard" (the pasteboard server cannot be reached).
  // Every object handed out is released before it returns.
  vmcommon::Result<std::int64_t> Read() const;

 private:
  const std::optional<std::string> loadFailure;
  // The handles are what is const (looked up once), not what they point to.
  // NOLINTBEGIN(misc-misplaced-const): top-level const on pointer types is meant
  const id pasteboardClass;
  const SEL generalPasteboard;
  const SEL changeCount;
  // NOLINTEND(misc-misplaced-const)
};

}  // namespace vmtools::clipboard
