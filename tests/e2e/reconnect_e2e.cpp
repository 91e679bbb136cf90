// A host line that heals (KIVO_HOST_RECONNECT), end to end: the host closes its end of the pty
// and comes back on a new one, linked in place of the old at the agent's device path. The daemon
// greets the new line with its whole handshake and the agent with its announcement; what was
// kept while the line was down follows; the log says "down" and "back" once each. A host that
// stops reading fails a large write after the bound, and the line recovers. With the setting
// off, nothing of this happens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using namespace faults;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::AgentAnnouncement;
using testkit::CountOf;
using testkit::Eventually;
using testkit::MetadataRequest;
using testkit::UserdataAnnouncement;
using testkit::UserdataMessage;
using testkit::UserdataReport;

const std::string downLine = "Host line down: ";
const std::string backLine = "Host line back after ";

// The actions of the envelopes that come next, up to `count` of them, each within `limit`.
std::vector<std::string> nextActions(e2e::AgentRun& run, size_t count,
                                     std::chrono::nanoseconds limit) {
  std::vector<std::string> actions;
  while (actions.size() < count) {
    const auto next = run.Host().Next(limit);
    if (!next) {
      break;
    }
    actions.push_back(next->Action);
  }
  return actions;
}

// Starts the clipboard poller and waits for its first passes, which take what the pasteboard
// holds for known: only later copies are sent.
void startPoller(e2e::AgentRun& run) {
  ASSERT_TRUE(run.Host().Send(R"({"action":"clipboard_init","data":true})"));
  ASSERT_TRUE(Eventually([&] { return CountOf(run.FakeCalls("pbpaste"), "pbpaste\n") >= 3; }, 10s))
      << "the poller did not run pbpaste";
}

std::string clipboardEnvelope(const std::string& text) {
  return R"({"action":"clipboard","message":"","response":{"clipboard_contents":")" + text +
         R"("},"type":"guest_vm"})";
}

TEST(ReconnectE2e, DaemonGreetsTheNewLineAndDeliversWhatFinishedWhileItWasDown) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // macOS 12: the initialisation request is not awaited, so the handshake is quick.
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "12.7.1"}, {"KIVO_HOST_RECONNECT", "true"}}});
  run.Host().AddRule({"vm_metadata", metadataMessage("before"), 0ns, true});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 15s));
  ASSERT_TRUE(
      Eventually([&] { return metadataAnswer(run, "region") == R"({"value":"before"})"; }, 10s));

  // A script that finishes while the line is down: its report waits for the new line.
  ASSERT_TRUE(run.Host().Send(UserdataMessage("sleep 2; echo finished", "d1")));
  ASSERT_TRUE(run.WaitForStderr("Executing userdata script", 10s));
  const logSince log(run);
  ASSERT_TRUE(run.HostGoesAway());
  ASSERT_TRUE(log.WaitFor(downLine, 5s)) << log.Text();
  ASSERT_TRUE(
      log.WaitFor("Keeping \"vm_userdata_complete\" message until the host line is back\n", 10s))
      << log.Text();
  // Down for several tries of the reopen: still one line for it.
  std::this_thread::sleep_for(3s);
  run.Host().AddRule({"vm_metadata", metadataMessage("after"), 0ns, false});
  ASSERT_TRUE(run.HostComesBack());

  // The whole handshake again, then the report kept for the host.
  const auto request = run.Host().Next(40s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Raw, MetadataRequest);
  EXPECT_EQ(nextActions(run, 2, 15s), (std::vector<std::string>{"vm_initialize", "vm_userdata"}));
  const auto kept = run.Host().Next(10s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Raw, UserdataReport("success", "0", "finished\\n"));
  // The metadata sent again replaces the store.
  EXPECT_TRUE(
      Eventually([&] { return metadataAnswer(run, "region") == R"({"value":"after"})"; }, 10s));

  // A script sent after the return runs and is reported on the new line.
  ASSERT_TRUE(run.Host().Send(UserdataMessage("echo again", "d2")));
  const auto report = run.Host().WaitFor("vm_userdata_complete", 15s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Raw, UserdataReport("success", "0", "again\\n"));

  const std::string text = log.Text();
  EXPECT_EQ(CountOf(text, downLine), 1u) << text;
  EXPECT_EQ(CountOf(text, backLine), 1u) << text;
  // A change of reason (the read's error, then the open's) may add a line; a try does not.
  EXPECT_LE(CountOf(text, "Host line still down: "), 2u) << text;
  EXPECT_THAT(text, Not(HasSubstr("End of stream, stopping reading")));
  EXPECT_EQ(run.Stop(), 0);
}

TEST(ReconnectE2e, AgentAnnouncesItselfAgainAndSendsOnlyTheNewestGuestText) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run(
      {.Mode = "agent",
       .Env = {{"KIVO_AUTOMATICALLY_SET_RESOLUTION", "false"}, {"KIVO_HOST_RECONNECT", "1"}}});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("agent_init", 10s));
  startPoller(run);
  run.GuestCopies("one");
  const auto first = run.Host().WaitFor("clipboard", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Raw, clipboardEnvelope("one"));

  const logSince log(run);
  ASSERT_TRUE(run.HostGoesAway());
  ASSERT_TRUE(log.WaitFor(downLine, 5s)) << log.Text();
  run.GuestCopies("two");
  ASSERT_TRUE(log.WaitFor("Keeping \"clipboard\" message", 5s)) << log.Text();
  run.GuestCopies("three");
  ASSERT_TRUE(Eventually([&] { return CountOf(log.Text(), "Keeping \"clipboard\"") == 2; }, 5s))
      << log.Text();
  ASSERT_TRUE(run.HostComesBack());

  const auto init = run.Host().Next(40s);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Raw, AgentAnnouncement);
  const auto newest = run.Host().Next(10s);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Raw, clipboardEnvelope("three"));
  EXPECT_FALSE(run.Host().Next(1500ms)) << "an older text was sent too";

  const std::string text = log.Text();
  EXPECT_EQ(CountOf(text, downLine), 1u) << text;
  EXPECT_EQ(CountOf(text, backLine), 1u) << text;
  EXPECT_EQ(run.Stop(), 0);
}

TEST(ReconnectE2e, DaemonStopsCleanlyWhileWaitingForTheLine) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "12.7.1"}, {"KIVO_HOST_RECONNECT", "true"}}});
  run.Host().Answer("vm_metadata", testkit::EmptyMetadataReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 15s));
  ASSERT_TRUE(run.HostGoesAway());
  ASSERT_TRUE(run.WaitForStderr(downLine, 5s)) << run.Stderr();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(running(run));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_THAT(run.Stderr(), HasSubstr("Receive process exit event\n"));
}

// Off, the default: the reading ends at the end of the stream, and a new line is never opened.
TEST(ReconnectE2e, OffTheDaemonNeverOpensTheNewLine) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "12.7.1"}}});
  run.Host().Answer("vm_metadata", testkit::EmptyMetadataReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 15s));
  run.Host().CloseMaster();
  ASSERT_TRUE(run.WaitForStderr("End of stream, stopping reading\n", 10s)) << run.Stderr();
  ASSERT_TRUE(run.HostComesBack());
  ASSERT_TRUE(run.Host().Send(UserdataMessage("echo never", "d1")));
  EXPECT_FALSE(run.Host().Next(4s)) << "the daemon spoke on the new line";
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Host line")));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Executing userdata script")));
  EXPECT_EQ(run.Stop(), 0);
}

// A host that stops reading: a text larger than the pty holds cannot be written; the write
// gives up after its bound, the line counts as down and comes back, and once the host reads
// again the next text goes through.
TEST(ReconnectE2e, AWriteTheHostDoesNotDrainFailsAfterTheBound) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run(
      {.Mode = "agent",
       .Env = {{"KIVO_AUTOMATICALLY_SET_RESOLUTION", "false"}, {"KIVO_HOST_RECONNECT", "true"}}});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("agent_init", 10s));
  startPoller(run);
  run.GuestCopies("small");
  ASSERT_TRUE(run.Host().WaitFor("clipboard", 5s));

  run.Host().PauseReading();
  const logSince log(run);
  const auto copied = std::chrono::steady_clock::now();
  run.GuestCopies(std::string(256 * 1024, 'x'));
  const std::string failure =
      "Failed to send \"clipboard\" message: write /dev/tty.virtio1: the host did not read for 10s";
  ASSERT_TRUE(log.WaitFor(failure, 20s)) << log.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - copied, 9s);
  EXPECT_TRUE(log.WaitFor(downLine + "write /dev/tty.virtio1: the host did not read for 10s", 5s))
      << log.Text();
  run.Host().ResumeReading();

  ASSERT_TRUE(log.WaitFor(backLine, 10s)) << log.Text();
  run.GuestCopies("after");
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& envelope : run.Host().Envelopes()) {
          if (envelope.Raw == clipboardEnvelope("after")) {
            return true;
          }
        }
        return false;
      },
      15s))
      << run.Transcript();
  EXPECT_EQ(CountOf(log.Text(), failure), 1u) << log.Text();
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
