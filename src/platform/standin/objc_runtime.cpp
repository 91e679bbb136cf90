// The Objective-C runtime behind the stand-in's objc_* calls: selectors, per-thread autorelease
// pools, and the one class the machine can have once the stand-in's AppKit image is loaded,
// NSPasteboard, whose +generalPasteboard and
// -changeCount work over the files that standin_internal.h describes. The class takes the
// machine's description when it is looked up (objc_getClass), and the counter file stays open
// from the first time it exists, so a caller that keeps the class reads its counter with one
// fstat per changeCount: no parse of the description, no path to resolve.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apple_api.h"
#include "common/unique_fd.h"
#include "standin_internal.h"

struct standinObjcObject {
  const char* description;  // for misuse reports
};

struct standinObjcSelector {
  std::string name;
};

namespace {

namespace standin = vmplatform::standin;

constexpr const char* pasteboardClassName = "NSPasteboard";

// Whether the stand-in's AppKit image is in the process: RTLD_NOLOAD only looks.
bool appKitLoaded() {
  void* image = ::dlopen(vmplatform::AppKitImage, RTLD_LAZY | RTLD_NOLOAD);
  if (image == nullptr) {
    return false;
  }
  ::dlclose(image);
  return true;
}

// Objects live as long as the process, as classes do; the shared pasteboard does too, but the
// caller may only use it while the pool it was autoreleased into is in place.
standinObjcObject pasteboardClass{"the class NSPasteboard"};
standinObjcObject generalPasteboard{"the general pasteboard"};

struct runtimeState {
  std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, std::unique_ptr<standinObjcSelector>> selectors;
  standin::pasteboardConfig pasteboard;  // as of the last objc_getClass("NSPasteboard")
  vmcommon::UniqueFd changeCountFile;    // pasteboard.changeCountFile, once it exists
  std::int64_t pasteboardInPools = 0;    // autoreleased references not yet popped, all threads
};

// Never destroyed, so calls made while the process exits still find it.
runtimeState& runtime() {
  static auto* state = new runtimeState;
  return *state;
}

// One pool of this thread: what objc_autoreleasePoolPush handed out for it, and the objects
// autoreleased into it.
struct autoreleasePool {
  std::uintptr_t token = 0;
  std::int64_t pasteboards = 0;
};

// This thread's pools, innermost last. The runtime keeps them per thread; so does this.
thread_local std::vector<autoreleasePool> threadPools;
// Tokens are never reused, in any thread, so a pool popped on the wrong thread is never taken
// for one of that thread's own.
std::atomic<std::uintptr_t> lastToken{0};

// The counter: the size of the counter file, 0 while it does not exist. Runs with the runtime's
// mutex held.
std::int64_t changeCountNow(runtimeState& r) {
  if (!r.changeCountFile) {
    r.changeCountFile.Reset(::open(r.pasteboard.changeCountFile.c_str(), O_RDONLY | O_CLOEXEC));
  }
  struct stat status {};
  if (!r.changeCountFile || ::fstat(r.changeCountFile.Get(), &status) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(status.st_size);
}

// +[NSPasteboard generalPasteboard]: the shared pasteboard, autoreleased; nil when the server
// cannot be reached.
std::intptr_t sendGeneralPasteboard() {
  auto& r = runtime();
  {
    std::lock_guard lock(r.mutex);
    if (!r.pasteboard.server) {
      return 0;
    }
  }
  if (threadPools.empty()) {
    standin::recordMisuse("generalPasteboard autoreleased with no pool in place");
  } else {
    ++threadPools.back().pasteboards;
    std::lock_guard lock(r.mutex);
    ++r.pasteboardInPools;
    standin::countHandedOut();
  }
  return reinterpret_cast<std::intptr_t>(&generalPasteboard);
}

// -[NSPasteboard changeCount].
std::intptr_t sendChangeCount() {
  auto& r = runtime();
  std::lock_guard lock(r.mutex);
  if (r.pasteboardInPools == 0) {
    standin::recordMisuse("changeCount sent to the general pasteboard after its pool ended");
    return 0;
  }
  return static_cast<std::intptr_t>(changeCountNow(r));
}

}  // namespace

// The body of objc_msgSend, for methods that take no arguments beyond the receiver and the
// selector and return an object or an integer (both come back in the same register).
extern "C" std::intptr_t kivoStandinObjcDispatch(id self, SEL op);

extern "C" __attribute__((used)) std::intptr_t kivoStandinObjcDispatch(id self, SEL op) {
  static const std::string noSelector = "(null)";
  const std::string& selector = op != nullptr ? op->name : noSelector;
  standin::recordCall("objc_msgSend " + selector);
  if (self == nullptr) {
    return 0;  // messages to nil return zero
  }
  if (self == &pasteboardClass && selector == "generalPasteboard") {
    return sendGeneralPasteboard();
  }
  if (self == &generalPasteboard && selector == "changeCount") {
    return sendChangeCount();
  }
  standin::recordMisuse("unrecognized selector " + selector + " sent to " +
                        (self == &pasteboardClass || self == &generalPasteboard
                             ? self->description
                             : "an object that is not live"));
  return 0;
}

// objc_msgSend hands its caller's registers on untouched, as the real one does, so that one
// symbol serves every method type the caller casts it to; C++ cannot forward a call whose type
// it does not know, hence the two instructions of assembly.
#if defined(__x86_64__)
asm(R"(
  .text
  .globl objc_msgSend
  .type objc_msgSend, @function
objc_msgSend:
  jmp kivoStandinObjcDispatch@PLT
  .size objc_msgSend, .-objc_msgSend
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl objc_msgSend
  .type objc_msgSend, %function
objc_msgSend:
  b kivoStandinObjcDispatch
  .size objc_msgSend, .-objc_msgSend
)");
#else
#error "the stand-in's objc_msgSend is written for x86-64 and arm64"
#endif

const char* const vmplatform::AppKitImage = KIVO_STANDIN_APPKIT;

extern "C" {

id objc_getClass(const char* name) {
  if (name == nullptr) {
    standin::recordCall("objc_getClass (null)");
    standin::recordMisuse("objc_getClass given no name");
    return nullptr;
  }
  standin::recordCall(std::string("objc_getClass ") + name);
  if (std::string(name) != pasteboardClassName || !appKitLoaded()) {
    return nullptr;
  }
  auto config = standin::loadPasteboardConfig();
  if (!config) {
    return nullptr;
  }
  auto& r = runtime();
  std::lock_guard lock(r.mutex);
  r.pasteboard = std::move(*config);
  r.changeCountFile.Reset();
  return &pasteboardClass;
}

SEL sel_registerName(const char* str) {
  const std::string name = str != nullptr ? str : "";
  standin::recordCall("sel_registerName " + name);
  auto& r = runtime();
  std::lock_guard lock(r.mutex);
  auto& selector = r.selectors[name];
  if (!selector) {
    selector = std::make_unique<standinObjcSelector>(standinObjcSelector{name});
  }
  return selector.get();
}

void* objc_autoreleasePoolPush(void) {
  standin::recordCall("objc_autoreleasePoolPush");
  // Aligned like the addresses the runtime hands out; never dereferenced.
  const std::uintptr_t token = (lastToken.fetch_add(1, std::memory_order_relaxed) + 1) * 16;
  threadPools.push_back(autoreleasePool{token, 0});
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a made-up address, only ever compared, never used
  return reinterpret_cast<void*>(token);
}

void objc_autoreleasePoolPop(void* context) {
  standin::recordCall("objc_autoreleasePoolPop");
  auto found = threadPools.end();
  for (auto it = threadPools.begin(); it != threadPools.end(); ++it) {
    if (it->token == reinterpret_cast<std::uintptr_t>(context)) {
      found = it;
    }
  }
  if (found == threadPools.end()) {
    standin::recordMisuse("objc_autoreleasePoolPop of a pool this thread does not have");
    return;
  }
  // The pool and every pool pushed on it since end together.
  std::int64_t released = 0;
  for (auto it = found; it != threadPools.end(); ++it) {
    released += it->pasteboards;
  }
  threadPools.erase(found, threadPools.end());
  auto& r = runtime();
  std::lock_guard lock(r.mutex);
  r.pasteboardInPools -= released;
  for (std::int64_t i = 0; i < released; ++i) {
    standin::countReleased();
  }
}

}  // extern "C"
