#include "clipboard/change_counter.h"

#include <optional>
#include <string>

#include "scoped_cf.h"

namespace vmtools::clipboard {

using vmcommon::Error;

namespace {

// AppKit is not linked into the agent (the root daemon runs the same binary and must not load it
// at launch): it is loaded here, once per process, the first time the pasteboard is used, and
// stays loaded. Its classes then register with the Objective-C runtime, where the counter looks
// them up by name. The result is dlerror's text when loading failed.
const std::optional<std::string>& appKitLoadFailure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (::dlopen(vmplatform::AppKitImage, RTLD_LAZY | RTLD_LOCAL) != nullptr) {
      return std::nullopt;
    }
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): under the static's lock
    return std::string(why != nullptr ? why : vmplatform::AppKitImage);
  }();
  return failure;
}

}  // namespace

PasteboardChangeCounter::PasteboardChangeCounter()
    : loadFailure(appKitLoadFailure()),
      // Headers declare objc_getClass to return id or Class; either is an object to send messages
      // to, and the cast reads both alike.
      pasteboardClass(loadFailure ? nullptr : reinterpret_cast<id>(objc_getClass("NSPasteboard"))),
      generalPasteboard(sel_registerName("generalPasteboard")),
      changeCount(sel_registerName("changeCount")) {}

vmcommon::Result<std::int64_t> PasteboardChangeCounter::Read() const {
  if (loadFailure) {
    return Error("cannot load AppKit: " + *loadFailure);
  }
  if (pasteboardClass == nullptr) {
    return Error("class NSPasteboard not found");
  }
  // +generalPasteboard hands out an autoreleased object. The poller's thread never ends, so the
  // pool the runtime gives it would never be drained.
  const vmplatform::ScopedAutoreleasePool pool;
  // objc_msgSend must be called through the exact type of the method: +(NSPasteboard*)
  // generalPasteboard and -(NSInteger)changeCount take nothing beyond receiver and selector.
  const id pasteboard =  // NOLINT(misc-misplaced-const): the handle is const, not the object
      reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(pasteboardClass, generalPasteboard);
  if (pasteboard == nullptr) {
    return Error("no general pasteboard");
  }
  const NSInteger count =
      reinterpret_cast<NSInteger (*)(id, SEL)>(objc_msgSend)(pasteboard, changeCount);
  return static_cast<std::int64_t>(count);
}

}  // namespace vmtools::clipboard
