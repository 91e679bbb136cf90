// The agent mode of the real binary, end to end: the announcement, the display switch on a
// simulated machine, and the clipboard both ways through the fake pbpaste and pbcopy, with and
// without the pasteboard's change counter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "apple_api.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::AgentAnnouncement;
using testkit::CountOf;
using testkit::Eventually;
using testkit::ReadFile;
using testkit::TempDir;

// Where the files the agent reads and writes by path go: outside /tmp, which the agent sees
// fresh and empty.
constexpr const char* agentFiles = KIVO_BINARY_DIR;

const std::string fallbackLine =
    "Cannot read the pasteboard's change count, so pbpaste runs on every pass: ";

size_t pbpasteRuns(const e2e::AgentRun& run) {
  return CountOf(run.FakeCalls("pbpaste"), "pbpaste\n");
}

TEST(AgentE2e, AnnouncesSwitchesTheDisplayAndKeepsTheClipboardsInStep) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  const TempDir files(agentFiles);
  ASSERT_FALSE(files.Path().empty());
  const std::string machine =
      files.Write("machine.json", R"({"properties": {"DisplayWidth": 2560, "DisplayHeight": 1600},)"
                                  R"( "modes": [[1920, 1080], [2560, 1600], [2560, 1600]]})");
  e2e::AgentRun run(
      {.Mode = "agent",
       .Env = {{"KIVO_SIM_PLATFORM", machine}, {"KIVO_SIM_JOURNAL", files / "journal"}}});
  run.GuestCopies("there before the agent");
  ASSERT_TRUE(run.Start());

  const auto init = run.Host().WaitFor("agent_init", 10s);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Raw, AgentAnnouncement);
  // The switch happens before the channel opens, so it is done by the time of the announcement.
  EXPECT_THAT(run.Stderr(), HasSubstr("Successfully set display resolution to 2560x1600\n"));
  EXPECT_EQ(ReadFile(files / "journal"),
            "set_display_mode 2560x1600 index 1\nnotify_post com.quarvelton.resolution.set\n");

  ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard_init","data":true})"));
  ASSERT_TRUE(Eventually([&] { return run.FakeCalls("pbpaste").size() >= 3 * 8; }, 10s))
      << "the poller did not run pbpaste";

  // A guest copy, trailing newline and all, reaches the host; what was there before did not.
  run.GuestCopies("copied in the guest\n");
  const auto copied = run.Host().WaitFor("clipboard", 5s);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Raw, R"({"action":"clipboard","message":"","response":{"clipboard_contents":)"
                         R"("copied in the guest\n"},"type":"guest_vm"})");

  // A host copy lands on the guest pasteboard byte for byte and is not sent back.
  ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard","data":{"clipboard":"from the host\n"}})"));
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(run.FakesDir() / "clipboard") == "from the host\n"; }, 5s));
  EXPECT_EQ(run.FakeCalls("pbcopy"), "pbcopy\n");
  EXPECT_FALSE(run.Host().WaitFor("clipboard", 1500ms)) << "the host's text came back";

  // A host text cut inside an emoji may carry a lone surrogate escape: each lone half lands as
  // U+FFFD, a whole pair as its character, and nothing of the message is lost.
  ASSERT_TRUE(run.Host().Send(
      R"({"action":"clipboard","data":{"clipboard":"\udc00 cut \ud83d\ude00 \ud83d"}})"));
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(run.FakesDir() / "clipboard") ==
               "\xef\xbf\xbd cut \xf0\x9f\x98\x80 \xef\xbf\xbd";
      },
      5s));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Error reading message")));

  // A second clipboard_init starts no second poller: one pbpaste run per pass, about ten a second.
  ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard_init","data":true})"));
  const size_t before = run.FakeCalls("pbpaste").size();
  std::this_thread::sleep_for(2s);
  const size_t runs = (run.FakeCalls("pbpaste").size() - before) / std::string("pbpaste\n").size();
  EXPECT_LE(runs, 22u);
  EXPECT_GE(runs, 5u);

  // This machine has no pasteboard class: the poller said once why pbpaste runs on every pass.
  EXPECT_EQ(CountOf(run.Stderr(), fallbackLine + "class NSPasteboard not found\n"), 1u);
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_EQ(run.Stdout(), "");
}

TEST(AgentE2e, WithThePasteboardChangeCounterPbpasteRunsOnlyAfterAChange) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  const TempDir files(agentFiles);
  ASSERT_FALSE(files.Path().empty());
  const std::string machine = files / "machine.json";
  e2e::AgentRun run(
      {.Mode = "agent",
       .Env = {{"KIVO_SIM_PLATFORM", machine}, {"KIVO_AUTOMATICALLY_SET_RESOLUTION", "false"}}});
  // The fake pbcopy and GuestCopies raise the counter that this machine's pasteboard reports.
  files.Write("machine.json", R"({"pasteboard": {"change_count_file": ")" +
                                  run.PasteboardChangesFile().string() + R"("}})");
  run.GuestCopies("there before the agent");
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("agent_init", 10s));

  // The first pass reads the pasteboard (and makes the record from it); then, nothing changing,
  // about 20 passes start no pbpaste.
  ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard_init","data":true})"));
  ASSERT_TRUE(Eventually([&] { return pbpasteRuns(run) >= 1; }, 10s));
  std::this_thread::sleep_for(500ms);
  const size_t atStart = pbpasteRuns(run);
  EXPECT_LE(atStart, 2u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pbpasteRuns(run), atStart) << "pbpaste ran while the counter stood still";
  EXPECT_FALSE(run.Host().WaitFor("clipboard", 0s)) << "the text there before was sent";

  // A guest copy reaches the host, byte for byte, within a poll or so, read by one pbpaste.
  const auto copiedAt = std::chrono::steady_clock::now();
  run.GuestCopies("copied in the guest\n");
  const auto copied = run.Host().WaitFor("clipboard", 5s);
  ASSERT_TRUE(copied);
  EXPECT_LT(std::chrono::steady_clock::now() - copiedAt, 2s);
  EXPECT_EQ(copied->Raw, R"({"action":"clipboard","message":"","response":{"clipboard_contents":)"
                         R"("copied in the guest\n"},"type":"guest_vm"})");
  EXPECT_EQ(pbpasteRuns(run), atStart + 1);

  // A host copy lands on the guest pasteboard; its write moves the counter, so the poller reads
  // the pasteboard once more, finds the host's text and does not send it back.
  ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard","data":{"clipboard":"from the host\n"}})"));
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(run.FakesDir() / "clipboard") == "from the host\n"; }, 5s));
  EXPECT_EQ(run.FakeCalls("pbcopy"), "pbcopy\n");
  EXPECT_TRUE(Eventually([&] { return pbpasteRuns(run) == atStart + 2; }, 5s));
  EXPECT_FALSE(run.Host().WaitFor("clipboard", 1500ms)) << "the host's text came back";

  // The same text copied again in the guest moves the counter but is no news to the host.
  run.GuestCopies("from the host\n");
  EXPECT_TRUE(Eventually([&] { return pbpasteRuns(run) == atStart + 3; }, 5s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pbpasteRuns(run), atStart + 3);
  EXPECT_FALSE(run.Host().WaitFor("clipboard", 0s));

  EXPECT_THAT(run.Stderr(), Not(HasSubstr(fallbackLine)));
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_EQ(run.Stdout(), "");
}

// Whether the process maps the stand-in's AppKit image, as dyld would list AppKit on a Mac.
bool mapsAppKit(const e2e::AgentRun& run) {
  return ReadFile("/proc/" + std::to_string(run.Pid()) + "/maps").find(vmplatform::AppKitImage) !=
         std::string::npos;
}

// AppKit is not linked: the agent loads it when its poller first reads the pasteboard's counter,
// and the daemon, which runs no poller, never does.
TEST(AgentE2e, OnlyTheAgentsPollerLoadsAppKit) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  const TempDir files(agentFiles);
  ASSERT_FALSE(files.Path().empty());
  const std::string machine = files / "machine.json";
  for (const bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "daemon");
    e2e::AgentRun run(
        {.Mode = agent ? std::optional<std::string>("agent") : std::nullopt,
         .Env = {{"KIVO_SIM_PLATFORM", machine}, {"KIVO_AUTOMATICALLY_SET_RESOLUTION", "false"}}});
    files.Write("machine.json", R"({"pasteboard": {"change_count_file": ")" +
                                    run.PasteboardChangesFile().string() + R"("}})");
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.Host().WaitFor(agent ? "agent_init" : "vm_metadata", 10s));
    EXPECT_FALSE(mapsAppKit(run)) << "loaded at start-up";
    ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard_init","data":true})"));
    if (agent) {
      EXPECT_TRUE(Eventually([&] { return mapsAppKit(run); }, 10s));
      EXPECT_TRUE(Eventually([&] { return pbpasteRuns(run) >= 1; }, 10s));
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(mapsAppKit(run)) << "the daemon loaded AppKit";
      EXPECT_EQ(pbpasteRuns(run), 0u);
    }
    EXPECT_THAT(run.Stderr(), Not(HasSubstr("pasteboard's change count")));
    EXPECT_EQ(run.Stop(), 0);
  }
}

TEST(AgentE2e, DisplayStepLogsItsOutcomeAndStartUpGoesOn) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::string machine;  // empty: KIVO_SIM_PLATFORM unset
    std::map<std::string, std::string> env;
    std::string wantLine;  // empty: no display line at all
    std::string wantJournal;
  };
  const Case cases[] = {
      {"no paravirtual display",
       "agent",
       "",
       {},
       "Error getting display info: no AppleParavirtDisplay found\n",
       ""},
      {"no mode of the size",
       "agent",
       R"({"modes": [[1024, 768]]})",
       {},
       "Error setting display resolution: display mode 1920x1080 not found\n",
       ""},
      {"turned off", "agent", "{}", {{"KIVO_AUTOMATICALLY_SET_RESOLUTION", "false"}}, "", ""},
      {"another agent mode", "desktop", "{}", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir files(agentFiles);
    ASSERT_FALSE(files.Path().empty());
    std::map<std::string, std::string> env = c.env;
    env["KIVO_SIM_JOURNAL"] = files / "journal";
    if (!c.machine.empty()) {
      env["KIVO_SIM_PLATFORM"] = files.Write("machine.json", c.machine);
    }
    e2e::AgentRun run({.Mode = c.mode, .Env = env});
    ASSERT_TRUE(run.Start());
    const auto init = run.Host().WaitFor("agent_init", 10s);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Raw, AgentAnnouncement);
    if (c.wantLine.empty()) {
      EXPECT_THAT(run.Stderr(), Not(HasSubstr("display")));
    } else {
      EXPECT_THAT(run.Stderr(), HasSubstr(c.wantLine));
    }
    EXPECT_EQ(ReadFile(files / "journal"), c.wantJournal);
    EXPECT_EQ(run.Stop(), 0);
  }
}

}  // namespace
