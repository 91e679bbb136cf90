#pragma once

#include <utility>

#include "apple_api.h"

// Owners of the platform objects the agent creates, so that every way out of a function
// releases them.
namespace vmplatform {

// Owns one CoreFoundation reference that the caller received under the Create or Copy rule and
// releases it with CFRelease. Null is empty. Move-only. T is a CF reference type (CFArrayRef,
// CFStringRef, CFTypeRef ...).
template <class T>
class ScopedCF {
 public:
  ScopedCF() = default;
  explicit ScopedCF(T owned) : ref(owned) {}
  ScopedCF(ScopedCF&& other) noexcept : ref(std::exchange(other.ref, nullptr)) {}
  ScopedCF& operator=(ScopedCF&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.ref, nullptr));
    }
    return *this;
  }
  ScopedCF(const ScopedCF&) = delete;
  ScopedCF& operator=(const ScopedCF&) = delete;
  ~ScopedCF() { reset(); }

  [[nodiscard]] T get() const { return ref; }
  explicit operator bool() const { return ref != nullptr; }

  // Gives up ownership without releasing, for calls that consume the reference.
  [[nodiscard]] T release() { return std::exchange(ref, nullptr); }

  void reset(T owned = nullptr) {
    if (ref != nullptr) {
      CFRelease(ref);
    }
    ref = owned;
  }

 private:
  T ref = nullptr;
};

// Owns one IOKit object handle and releases it with IOObjectRelease. 0 is empty. Move-only.
class ScopedIOObject {
 public:
  ScopedIOObject() = default;
  explicit ScopedIOObject(io_object_t owned) : object(owned) {}
  ScopedIOObject(ScopedIOObject&& other) noexcept : object(std::exchange(other.object, 0)) {}
  ScopedIOObject& operator=(ScopedIOObject&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.object, 0));
    }
    return *this;
  }
  ScopedIOObject(const ScopedIOObject&) = delete;
  ScopedIOObject& operator=(const ScopedIOObject&) = delete;
  ~ScopedIOObject() { reset(); }

  [[nodiscard]] io_object_t get() const { return object; }
  explicit operator bool() const { return object != 0; }

  void reset(io_object_t owned = 0) {
    if (object != 0) {
      // The result only says whether the handle was valid; there is nothing to do about it.
      static_cast<void>(IOObjectRelease(object));
    }
    object = owned;
  }

 private:
  io_object_t object = 0;
};

// A pool for the Objective-C objects handed out autoreleased while it lives, as @autoreleasepool
// makes one: its end releases them. A thread that never ends never drains the pool the runtime
// gives it, so code that gets autoreleased objects on such a thread needs one of these around
// the calls. Pools nest; keep each in one block scope, so they end on the thread that made them,
// in reverse order.
class ScopedAutoreleasePool {
 public:
  ScopedAutoreleasePool() : context(objc_autoreleasePoolPush()) {}
  ~ScopedAutoreleasePool() { objc_autoreleasePoolPop(context); }
  ScopedAutoreleasePool(const ScopedAutoreleasePool&) = delete;
  ScopedAutoreleasePool& operator=(const ScopedAutoreleasePool&) = delete;

 private:
  void* const context;
};

}  // namespace vmplatform
