// The pasteboard's change counter read through the Objective-C runtime, and the stand-in's
// runtime that it is tested against (non-Apple builds only).
#if __has_include("standin_control.h")

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apple_api.h"
#include "clipboard/change_counter.h"
#include "scoped_cf.h"
#include "standin_control.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vmtools::clipboard {
namespace {

namespace standin = vmplatform::standin;
using testkit::ScopedEnv;
using testkit::TempDir;

// A machine described by `json`, where "CHANGES" stands for the counter file's path; nullptr
// leaves KIVO_SIM_PLATFORM unset.
class Pasteboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin::LiveObjects(), 0);
    standin::ResetCounters();
    // The tests below message the runtime directly; the class exists only once the stand-in's
    // AppKit is loaded, as the counter loads it (the contract tests show that it does).
    ASSERT_NE(::dlopen(vmplatform::AppKitImage, RTLD_LAZY), nullptr) << ::dlerror();
  }
  void TearDown() override {
    EXPECT_EQ(standin::LiveObjects(), 0) << "an autoreleased object outlived its pool";
    EXPECT_EQ(standin::GetCounters().Misuses, 0);
  }

  void Machine(const char* json) {
    platform.reset();
    if (json == nullptr) {
      platform.emplace("KIVO_SIM_PLATFORM", nullptr);
      return;
    }
    std::string text = json;
    if (const size_t at = text.find("CHANGES"); at != std::string::npos) {
      text.replace(at, 7, changes);
    }
    platform.emplace("KIVO_SIM_PLATFORM", dir.Write("machine.json", text).c_str());
  }

  void Changes(size_t count) const {
    std::ofstream(changes, std::ios::binary | std::ios::trunc) << std::string(count, '.');
  }

  TempDir dir;
  const std::string changes = dir / "pasteboard.changes";
  std::optional<ScopedEnv> platform;
};

TEST_F(Pasteboard, CounterReadsWhatTheMachineHasAndReleasesEverything) {
  struct Case {
    const char* name;
    const char* machine;
    std::optional<size_t> changes;  // the counter file's size; nullopt: no file
    std::string want;               // the count, or the error's text
  };
  const Case cases[] = {
      {"no platform description", nullptr, std::nullopt, "class NSPasteboard not found"},
      {"a machine without a pasteboard", R"({"pasteboard": null})", 3,
       "class NSPasteboard not found"},
      {"no pasteboard server",
       R"({"pasteboard": {"change_count_file": "CHANGES", "server": false}})", 3,
       "no general pasteboard"},
      {"nothing written yet", R"({"pasteboard": {"change_count_file": "CHANGES"}})", std::nullopt,
       "0"},
      {"three writes", R"({"pasteboard": {"change_count_file": "CHANGES", "server": true}})", 3,
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(changes);
    if (c.changes) {
      Changes(*c.changes);
    }
    Machine(c.machine);
    const PasteboardChangeCounter counter;
    const auto count = counter.Read();
    EXPECT_EQ(count ? std::to_string(*count) : count.error().Text(), c.want);
    EXPECT_EQ(standin::LiveObjects(), 0);
  }
}

TEST_F(Pasteboard, CounterFollowsWritesAndMessagesInsideItsPool) {
  Machine(R"({"pasteboard": {"change_count_file": "CHANGES"}})");
  const PasteboardChangeCounter counter;
  for (size_t writes : {0u, 1u, 2u, 7u}) {
    Changes(writes);
    const auto count = counter.Read();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, static_cast<std::int64_t>(writes));
  }
  // The class and selectors were looked up once; each read is one pool around two messages.
  standin::ResetCounters();
  ASSERT_TRUE(counter.Read());
  EXPECT_EQ(standin::Calls(),
            (std::vector<std::string>{"objc_autoreleasePoolPush", "objc_msgSend generalPasteboard",
                                      "objc_msgSend changeCount", "objc_autoreleasePoolPop"}));
  EXPECT_EQ(standin::GetCounters().Created, 1);
  EXPECT_EQ(standin::GetCounters().Released, 1);
}

// The rules of the stand-in's runtime that the counter's tests rely on to catch a missing or
// misplaced pool.
TEST_F(Pasteboard, StandinPoolsEndTogetherAndOnlyOnTheirThread) {
  Machine(R"({"pasteboard": {"change_count_file": "CHANGES"}})");
  const id pasteboardClass = objc_getClass("NSPasteboard");
  ASSERT_NE(pasteboardClass, nullptr);
  const SEL general = sel_registerName("generalPasteboard");
  EXPECT_EQ(sel_registerName("generalPasteboard"), general);
  const auto send = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend);

  void* outer = objc_autoreleasePoolPush();
  static_cast<void>(send(pasteboardClass, general));
  void* inner = objc_autoreleasePoolPush();
  static_cast<void>(send(pasteboardClass, general));
  EXPECT_EQ(standin::LiveObjects(), 2);
  // Another thread cannot end this thread's pool.
  std::thread([outer] { objc_autoreleasePoolPop(outer); }).join();
  EXPECT_EQ(standin::GetCounters().Misuses, 1);
  // Ending the outer pool ends the inner one with it.
  objc_autoreleasePoolPop(outer);
  EXPECT_EQ(standin::LiveObjects(), 0);
  objc_autoreleasePoolPop(inner);
  EXPECT_EQ(standin::GetCounters().Misuses, 2);
  standin::ResetCounters();
}

TEST_F(Pasteboard, StandinFlagsMessagesOutsideThePoolRules) {
  Machine(R"({"pasteboard": {"change_count_file": "CHANGES"}})");
  const id pasteboardClass = objc_getClass("NSPasteboard");
  const auto sendId = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend);
  const auto sendInteger = reinterpret_cast<NSInteger (*)(id, SEL)>(objc_msgSend);
  const SEL changeCount = sel_registerName("changeCount");
  struct Case {
    const char* name;
    std::function<void()> misuse;
  };
  const Case cases[] = {
      {"autoreleased with no pool",
       [&] { static_cast<void>(sendId(pasteboardClass, sel_registerName("generalPasteboard"))); }},
      {"the pasteboard messaged after its pool ended",
       [&] {
         id pasteboard = nullptr;
         {
           const vmplatform::ScopedAutoreleasePool pool;
           pasteboard = sendId(pasteboardClass, sel_registerName("generalPasteboard"));
         }
         EXPECT_EQ(sendInteger(pasteboard, changeCount), 0);
       }},
      {"a selector the class does not know",
       [&] { EXPECT_EQ(sendInteger(pasteboardClass, changeCount), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ResetCounters();
    c.misuse();
    EXPECT_EQ(standin::GetCounters().Misuses, 1);
  }
  // A message to nil is no misuse: it returns zero.
  standin::ResetCounters();
  EXPECT_EQ(sendInteger(nullptr, changeCount), 0);
  EXPECT_EQ(standin::GetCounters().Misuses, 0);
}

TEST_F(Pasteboard, DescriptionOfAWrongShapeLeavesTheMachineWithoutAPasteboard) {
  const char* machines[] = {R"({"pasteboard": true})", R"({"pasteboard": {}})",
                            R"({"pasteboard": {"change_count_file": 3}})",
                            R"({"pasteboard": {"change_count_file": "CHANGES", "server": 1}})"};
  for (const char* machine : machines) {
    SCOPED_TRACE(machine);
    Machine(machine);
    ::testing::internal::CaptureStderr();
    const id pasteboardClass = objc_getClass("NSPasteboard");
    const std::string complaint = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pasteboardClass, nullptr);
    EXPECT_NE(complaint.find("pasteboard must be null or"), std::string::npos) << complaint;
  }
}

}  // namespace
}  // namespace vmtools::clipboard

#endif
