// The display code against the stand-in's simulated machine (non-Apple builds only).
#if __has_include("standin_control.h")

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "display/enforce_resolution.h"
#include "display/probe.h"
#include "display/resolution.h"
#include "standin_control.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vmtools::display {
namespace {

namespace standin = vmplatform::standin;
using testkit::LogCapture;
using testkit::ReadFile;
using testkit::ScopedEnv;
using testkit::TempDir;

// One simulated machine per case: the KIVO_SIM_PLATFORM file and an empty journal. Every case
// ends with every object it was handed released, and none released twice.
class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    // An object left by an earlier test stops this one before its body runs, so the leak is not
    // blamed on the wrong test.
    ASSERT_EQ(standin::LiveObjects(), 0);
    standin::ResetCounters();
  }
  void TearDown() override { ExpectNothingLeaked(); }

  // Describes the machine; nullptr leaves KIVO_SIM_PLATFORM unset (no paravirtual display).
  void Machine(const char* json) {
    // Counters and journal start afresh on each call, so one test can go through many machines and
    // judge each alone.
    standin::ResetCounters();
    dir.Write("journal", "");
    if (json == nullptr) {
      platform.emplace("KIVO_SIM_PLATFORM", nullptr);
      return;
    }
    // emplace destroys the previous ScopedEnv before it builds the new one, so the overrides
    // follow each other and do not nest.
    platform.emplace("KIVO_SIM_PLATFORM", dir.Write("machine.json", json).c_str());
  }

  std::string Journal() const { return ReadFile(dir / "journal"); }

  // Loops call this after each case as well as at the end, because the next Machine() resets the
  // counters and would wipe out the evidence of a misuse.
  static void ExpectNothingLeaked() {
    const standin::Counters counters = standin::GetCounters();
    EXPECT_EQ(standin::LiveObjects(), 0);
    EXPECT_EQ(counters.Created, counters.Released);
    EXPECT_EQ(counters.Misuses, 0);
  }

  // Looks for a whole entry of the call record, name and argument together, not for a part of one.
  static bool Called(const std::string& call) {
    const auto calls = standin::Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // Must stay before journal, whose initialiser uses the folder's path. Members are destroyed in
  // reverse order, so both variables are dropped before the folder goes.
  TempDir dir;
  ScopedEnv journal{"KIVO_SIM_JOURNAL", (dir / "journal").c_str()};
  std::optional<ScopedEnv> platform;
};

TEST_F(Display, ProbeReadsBothPropertiesOrNamesTheFirstFailure) {
  struct Case {
    const char* name;
    const char* machine;
    std::string want;  // "WxH" or the error text
    bool heightRead;
  };
  // Width is read before height and the first failure ends the probe, so heightRead is false for
  // each width failure. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit value, and fails
  // at the conversion. No range is checked: -5 and 0 come back as "-5x0".
  const Case cases[] = {
      {"no KIVO_SIM_PLATFORM", nullptr, "no AppleParavirtDisplay found", false},
      {"no matching dictionary", R"({"matching_dictionary": false})",
       "failed to create matching dictionary", false},
      {"no display service", R"({"display_service": false})", "no AppleParavirtDisplay found",
       false},
      {"width missing", R"({"properties": {"DisplayHeight": 1080}})",
       "property DisplayWidth not found", false},
      {"width null", R"({"properties": {"DisplayWidth": null, "DisplayHeight": 1080}})",
       "property DisplayWidth not found", false},
      {"width a string", R"({"properties": {"DisplayWidth": "1920", "DisplayHeight": 1080}})",
       "property DisplayWidth is not a number", false},
      {"width unconvertible",
       R"({"properties": {"DisplayWidth": {"unconvertible": true}, "DisplayHeight": 1080}})",
       "could not get value of property DisplayWidth", false},
      {"width beyond 64 bits",
       R"({"properties": {"DisplayWidth": 18446744073709551615, "DisplayHeight": 1080}})",
       "could not get value of property DisplayWidth", false},
      {"height missing", R"({"properties": {"DisplayWidth": 1920}})",
       "property DisplayHeight not found", true},
      {"height a string", R"({"properties": {"DisplayWidth": 1920, "DisplayHeight": "tall"}})",
       "property DisplayHeight is not a number", true},
      {"height a boolean", R"({"properties": {"DisplayWidth": 1920, "DisplayHeight": true}})",
       "property DisplayHeight is not a number", true},
      {"height unconvertible",
       R"({"properties": {"DisplayWidth": 1920, "DisplayHeight": {"unconvertible": true}}})",
       "could not get value of property DisplayHeight", true},
      {"defaults", "{}", "1920x1080", true},
      {"other size", R"({"properties": {"DisplayWidth": 3024, "DisplayHeight": 1964}})",
       "3024x1964", true},
      {"values taken as they are", R"({"properties": {"DisplayWidth": -5, "DisplayHeight": 0}})",
       "-5x0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.machine);
    const auto info = VirtualDisplayInfo();
    EXPECT_EQ(info ? std::to_string(info->DisplayWidth) + "x" + std::to_string(info->DisplayHeight)
                   : info.error().Text(),
              c.want);
    // Tells a probe that stopped at the width from one that went on, which the error text alone
    // does not prove.
    EXPECT_EQ(Called("IORegistryEntryCreateCFProperty DisplayHeight"), c.heightRead);
    ExpectNothingLeaked();
  }
}

TEST_F(Display, ProbeMakesItsCallsInOrderAndReleasesValueThenKeyThenService) {
  Machine("{}");
  ASSERT_TRUE(VirtualDisplayInfo());
  // The exact list fixes the order of release: each value goes before its key, the width's pair
  // goes before the height's key is made, and the service goes last because both reads need it.
  const std::vector<std::string> want = {
      "IOServiceMatching AppleParavirtDisplay",
      "IOServiceGetMatchingService",
      "CFStringCreateWithCString DisplayWidth",
      "IORegistryEntryCreateCFProperty DisplayWidth",
      "CFGetTypeID",
      "CFNumberGetValue",
      "CFRelease CFNumber",
      "CFRelease CFString",
      "CFStringCreateWithCString DisplayHeight",
      "IORegistryEntryCreateCFProperty DisplayHeight",
      "CFGetTypeID",
      "CFNumberGetValue",
      "CFRelease CFNumber",
      "CFRelease CFString",
      "IOObjectRelease",
  };
  EXPECT_EQ(standin::Calls(), want);
}

TEST_F(Display, SwitchTakesTheFirstModeOfTheSizeAndThenNotifies) {
  struct Case {
    const char* name;
    const char* machine;
    std::int64_t width, height;
    std::string wantError;  // empty: success
    std::string wantJournal;
  };
  const std::string notified = "notify_post com.quarvelton.resolution.set\n";
  // Both dimensions must match: 1920x1200 and 1600x1080 together do not offer 1920x1080. Of two
  // equal modes the lower index is taken, 1 and not 2. A refused switch leaves the journal empty,
  // so no notification is sent for it. A refused notification is an error although the mode has
  // already changed, and its journal holds both lines. The status 4294967295 would read -1 if it
  // were printed as signed.
  const Case cases[] = {
      {"no mode list", R"({"modes": null})", 1920, 1080, "failed to get display modes", ""},
      {"empty mode list", R"({"modes": []})", 1920, 1080, "display mode 1920x1080 not found", ""},
      {"no mode of the size", "{}", 1024, 768, "display mode 1024x768 not found", ""},
      {"width alone matches", R"({"modes": [[1920, 1200], [1600, 1080]]})", 1920, 1080,
       "display mode 1920x1080 not found", ""},
      {"negative size", "{}", -1920, 1080, "display mode -1920x1080 not found", ""},
      {"first of two matches", R"({"modes": [[2560, 1600], [1920, 1080], [1920, 1080]]})", 1920,
       1080, "", "set_display_mode 1920x1080 index 1\n" + notified},
      {"defaults", "{}", 2560, 1600, "", "set_display_mode 2560x1600 index 1\n" + notified},
      {"switch refused", R"({"set_mode_result": 1001})", 1920, 1080,
       "failed to set display mode: 1001", ""},
      {"switch refused, negative code", R"({"set_mode_result": -1})", 1920, 1080,
       "failed to set display mode: -1", ""},
      {"notification refused after the switch", R"({"notify_status": 1000000})", 1920, 1080,
       "failed to post notification, status code: 1000000",
       "set_display_mode 1920x1080 index 0\n" + notified},
      {"status printed unsigned", R"({"notify_status": 4294967295})", 1920, 1080,
       "failed to post notification, status code: 4294967295",
       "set_display_mode 1920x1080 index 0\n" + notified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.machine);
    const auto set = SetDisplayResolution(c.width, c.height);
    EXPECT_EQ(set ? "" : set.error().Text(), c.wantError);
    // The journal is compared as a whole, so an extra switch, an extra notification or a changed
    // order fails too.
    EXPECT_EQ(Journal(), c.wantJournal);
    ExpectNothingLeaked();
  }
}

TEST_F(Display, NotificationFailsWithItsStatus) {
  // Posts without a switch before it, so the journal holds the notification line alone. That line
  // appears even though the status reports a failure.
  Machine(R"({"notify_status": 2})");
  const auto posted = postChangeNotification();
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().Text(), "failed to post notification, status code: 2");
  EXPECT_EQ(Journal(), "notify_post com.quarvelton.resolution.set\n");
}

TEST_F(Display, EnforceResolutionFollowsTheFlagAndTheRunMode) {
  struct Case {
    const char* name;
    const char* flag;  // nullptr: unset
    const char* runMode;
    std::string wantLog;
    bool switched;
  };
  const std::string success = "Successfully set display resolution to 1920x1080\n";
  // An unset flag means true and logs no complaint, while an empty or unknown word is reported and
  // then also taken as true. The flag is parsed before the run mode counts: daemon with "no" logs
  // the complaint but does not switch. The mode must be exactly "agent", so "Agent" and the empty
  // text do nothing.
  const Case cases[] = {
      {"unset", nullptr, "agent", success, true},
      {"1", "1", "agent", success, true},
      {"True", "True", "agent", success, true},
      {"false", "false", "agent", "", false},
      {"0", "0", "agent", "", false},
      {"F", "F", "agent", "", false},
      {"a word outside both lists", "no", "agent",
       "Could not parse automatically set resolution flag, defaulting to true: "
       "strconv.ParseBool: parsing \"no\": invalid syntax\n" +
           success,
       true},
      {"empty", "", "agent",
       "Could not parse automatically set resolution flag, defaulting to true: "
       "strconv.ParseBool: parsing \"\": invalid syntax\n" +
           success,
       true},
      {"daemon still reports a bad flag", "no", "daemon",
       "Could not parse automatically set resolution flag, defaulting to true: "
       "strconv.ParseBool: parsing \"no\": invalid syntax\n",
       false},
      {"daemon", nullptr, "daemon", "", false},
      {"Agent", nullptr, "Agent", "", false},
      {"empty mode", nullptr, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine("{}");
    // Both variables must be in place before the call below, and each case ends by dropping them.
    ScopedEnv flag("KIVO_AUTOMATICALLY_SET_RESOLUTION", c.flag);
    ScopedEnv mode("KIVO_MODE", c.runMode);
    LogCapture log;
    enforceResolution(utils::RunMode().Kind);
    EXPECT_EQ(log.Unstamped(), c.wantLog);
    // The matching call is the first step of the probe, so its absence shows that the display was
    // not even looked up.
    EXPECT_EQ(Called("IOServiceMatching AppleParavirtDisplay"), c.switched);
    EXPECT_EQ(Journal(), c.switched ? "set_display_mode 1920x1080 index 0\n"
                                      "notify_post com.quarvelton.resolution.set\n"
                                    : "");
    ExpectNothingLeaked();
  }
}

TEST_F(Display, EnforceResolutionLogsEachFailureAndCarriesOn) {
  struct Case {
    const char* name;
    const char* machine;
    std::string wantLog;
    std::string wantJournal;
  };
  // The prefix of the log line tells the stage: "Error getting" for a failed probe, "Error
  // setting" for what comes after it. 1366x768 is read without trouble and fails only because no
  // mode has that size. In the last case the error is logged although the journal shows the switch
  // was made.
  const Case cases[] = {
      {"no paravirtual display", nullptr,
       "Error getting display info: no AppleParavirtDisplay found\n", ""},
      {"height not a number", R"({"properties": {"DisplayWidth": 1920, "DisplayHeight": "1080"}})",
       "Error getting display info: property DisplayHeight is not a number\n", ""},
      {"no mode list", R"({"modes": null})",
       "Error setting display resolution: failed to get display modes\n", ""},
      {"size no mode offers", R"({"properties": {"DisplayWidth": 1366, "DisplayHeight": 768}})",
       "Error setting display resolution: display mode 1366x768 not found\n", ""},
      {"switch refused", R"({"set_mode_result": 1000})",
       "Error setting display resolution: failed to set display mode: 1000\n", ""},
      {"notification refused", R"({"notify_status": 3})",
       "Error setting display resolution: failed to post notification, status code: 3\n",
       "set_display_mode 1920x1080 index 0\nnotify_post com.quarvelton.resolution.set\n"},
  };
  // Left unset for the whole loop, so the flag counts as true and adds no line of its own to the
  // logs.
  ScopedEnv flag("KIVO_AUTOMATICALLY_SET_RESOLUTION", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.machine);
    LogCapture log;
    // The mode is passed in directly, so these cases do not depend on KIVO_MODE.
    enforceResolution(utils::Mode::Agent);
    // One line per failure is expected: nothing is logged twice, and no success line follows an
    // error.
    EXPECT_EQ(log.Unstamped(), c.wantLog);
    EXPECT_EQ(Journal(), c.wantJournal);
    ExpectNothingLeaked();
  }
}

}  // namespace
}  // namespace vmtools::display

#endif
