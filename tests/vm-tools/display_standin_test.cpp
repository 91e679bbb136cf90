// The stand-in's own bookkeeping, which the display tests rely on to prove nothing leaks.
#if __has_include("standin_control.h")

#include <gtest/gtest.h>

#include <cstdint>

#include "apple_api.h"
#include "scoped_cf.h"
#include "standin_control.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vmplatform {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

TEST(StandinPlatform, CountsLiveObjectsAndCatchesDoubleReleases) {
  standin::ResetCounters();
  // Live objects are measured against this starting value, while the counters below are absolute
  // because they were just reset.
  const std::int64_t before = standin::LiveObjects();
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "key", kCFStringEncodingUTF8);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(standin::LiveObjects(), before + 1);
  CFRelease(key);
  EXPECT_EQ(standin::LiveObjects(), before);
  EXPECT_EQ(standin::GetCounters().Misuses, 0);

  // Both calls are wrong on purpose: a second release of the same key, and a handle this test was
  // not given. Each adds one misuse, and neither counts as a release, so Released stays at 1.
  CFRelease(key);
  EXPECT_EQ(IOObjectRelease(12345), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(standin::GetCounters().Misuses, 2);
  EXPECT_EQ(standin::GetCounters().Created, 1);
  EXPECT_EQ(standin::GetCounters().Released, 1);
}

TEST(StandinPlatform, ScopedOwnersReleaseOnceAndMoveOwnership) {
  standin::ResetCounters();
  {
    ScopedCF<CFStringRef> first(
        CFStringCreateWithCString(kCFAllocatorDefault, "a", kCFStringEncodingUTF8));
    ScopedCF<CFStringRef> second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_TRUE(second);
    // The assignment must release "a" before or as it takes over "b", which is why one object is
    // live afterwards. With "b" released at the end of the block the total is 2; the moved-from
    // owner adds nothing.
    second = ScopedCF<CFStringRef>(
        CFStringCreateWithCString(kCFAllocatorDefault, "b", kCFStringEncodingUTF8));
    EXPECT_EQ(standin::LiveObjects(), 1);
  }
  EXPECT_EQ(standin::LiveObjects(), 0);
  EXPECT_EQ(standin::GetCounters().Released, 2);
  EXPECT_EQ(standin::GetCounters().Misuses, 0);
}

TEST(StandinPlatform, MatchingDictionaryIsConsumedWhetherOrNotAServiceMatches) {
  TempDir dir;
  const char* machines[] = {R"({"display_service": true})", R"({"display_service": false})"};
  for (const char* machine : machines) {
    SCOPED_TRACE(machine);
    ScopedEnv platform("KIVO_SIM_PLATFORM", dir.Write("machine.json", machine).c_str());
    standin::ResetCounters();
    // The lookup consumes the reference to the matching dictionary, so the caller must not release
    // it. That has to hold without a match too, where there is no service to release and a
    // dictionary left over would be the only live object.
    ScopedIOObject service(
        IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleParavirtDisplay")));
    service.reset();
    EXPECT_EQ(standin::LiveObjects(), 0);
    EXPECT_EQ(standin::GetCounters().Misuses, 0);
  }
}

TEST(StandinPlatform, NumbersConvertOnlyWhenTheyFit) {
  TempDir dir;
  ScopedEnv platform(
      "KIVO_SIM_PLATFORM",
      dir.Write("machine.json",
                R"({"properties": {"big": 4294967296, "half": 1.5, "whole": 2.0, "neg": -7}})")
          .c_str());
  ScopedIOObject service(
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleParavirtDisplay")));
  ASSERT_TRUE(service);
  // Reads one property of the service and reports whether it converted to the asked type. The key
  // and the value are released when the lambda returns, after the number has been copied to out.
  const auto read = [&](const char* name, CFNumberType type, void* out) {
    ScopedCF<CFStringRef> key(
        CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
    ScopedCF<CFTypeRef> value(
        IORegistryEntryCreateCFProperty(service.get(), key.get(), kCFAllocatorDefault, 0));
    return CFNumberGetValue(static_cast<CFNumberRef>(value.get()), type, out) != 0;
  };
  std::int64_t wide = 0;
  std::int32_t narrow = 0;
  // 4294967296 is 2^32: it fits 64 bits but not a 32-bit int. 1.5 would lose its fraction and is
  // refused, whereas 2.0 converts exactly.
  EXPECT_TRUE(read("big", kCFNumberSInt64Type, &wide));
  EXPECT_EQ(wide, 4294967296);
  EXPECT_FALSE(read("big", kCFNumberIntType, &narrow));
  EXPECT_FALSE(read("half", kCFNumberSInt64Type, &wide));
  EXPECT_TRUE(read("whole", kCFNumberSInt64Type, &wide));
  EXPECT_EQ(wide, 2);
  EXPECT_TRUE(read("neg", kCFNumberIntType, &narrow));
  EXPECT_EQ(narrow, -7);
}

TEST(StandinPlatform, UnreadableMachineFileMeansNoDisplay) {
  TempDir dir;
  // One file is not JSON, one has an array at the top, one has a mode with a single number, and
  // one gives a number where true or false belongs. A fault in one field thus makes the whole
  // machine count as having no display.
  const char* files[] = {"{not json", "[]", R"({"modes": [[1920]]})", R"({"display_service": 1})"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    ScopedEnv platform("KIVO_SIM_PLATFORM", dir.Write("machine.json", file).c_str());
    EXPECT_EQ(
        IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleParavirtDisplay")),
        0u);
  }
  ScopedEnv missing("KIVO_SIM_PLATFORM", (dir / "absent.json").c_str());
  EXPECT_EQ(
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleParavirtDisplay")),
      0u);
  // The failed lookups above must have consumed their dictionaries as well.
  EXPECT_EQ(standin::LiveObjects(), 0);
}

}  // namespace
}  // namespace vmplatform

#endif
