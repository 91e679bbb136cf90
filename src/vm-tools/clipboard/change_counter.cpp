#include "clipboard/change_counter.h"

#include "scoped_cf.h"

namespace vmtools::vm {

using vmcommon::Error;

PasteboardChangeCounter::PasteboardChangeCounter()
    // Headers declare objc_getClass to return id or Class; either is an object to send messages
    // to, and the cast reads both alike.
    : pasteboardClass(reinterpret_cast<id>(objc_getClass("NSPasteboard"))),
      generalPasteboard(sel_registerName("generalPasteboard")),
      changeCount(sel_registerName("changeCount")) {}

vmcommon::Result<std::int64_t> PasteboardChangeCounter::Read() const {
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

}  // namespace vmtools::vm
