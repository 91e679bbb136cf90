// The start-up handshake of the real binary, end to end, against the host simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.h"
#include "support/wire_texts.h"
#include "utils/exec.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testkit::AgentAnnouncement;
using testkit::EmptyInitializeReply;
using testkit::MetadataRequest;
using testkit::UserdataAnnouncement;

// The simulator stamps an envelope when it has read it, a little after the agent wrote it, so a
// measured gap can come out a few milliseconds short of the agent's real one on a busy machine.
constexpr auto readSlack = 100ms;
// The agent keeps a second between the end of one write and the start of the next.
constexpr auto gapFloor = 1s - readSlack;
// Far below the agent's 8 s and 15 s waits: an envelope that comes later than this after the
// previous one means the agent waited for a reply that had been given.
constexpr auto noWait = 5s;

const std::string logStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
const std::string metadataReply = R"({"action":"vm_metadata","data":{"region":"eu-west-1"}})";

std::string initializeRequest(const std::string& osVersion) {
  return testkit::InitializeRequest(e2e::AgentVersion(), osVersion);
}

std::chrono::nanoseconds gap(const vmsim::GuestEnvelope& earlier,
                             const vmsim::GuestEnvelope& later) {
  return later.At - earlier.At;
}

// SIGTERM ends the agent with status 0, "Receive process exit event" as its last log line.
void expectCleanStop(e2e::AgentRun& run) {
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_THAT(run.Stderr(), ContainsRegex(logStamp + "Receive process exit event\n$"));
}

TEST(VersionE2e, LogsTheBuildVersionAndOpensNothing) {
  // Outside any namespace: the daemon's device does not exist here, so a run that tried to open
  // it would end with status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "extra", "x"}}) {
    const auto result = vmtools::utils::Exec(e2e::AgentBinary().string(), args);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Stdout, "");
    EXPECT_THAT(
        result.Stderr,
        MatchesRegex(logStamp + R"(Version: [0-9]+\.[0-9]+\.[0-9]+-([0-9a-f]{8}|unknown))" + "\n"));
  }
}

TEST(HandshakeE2e, DaemonSendsExactEnvelopesInOrderOneSecondApart) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", metadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());

  const auto metadata = run.Host().Next(10s);
  const auto initialize = run.Host().Next(10s);
  const auto userdata = run.Host().Next(10s);
  ASSERT_TRUE(metadata && initialize && userdata);
  EXPECT_EQ(metadata->Raw, MetadataRequest);
  EXPECT_EQ(initialize->Raw, initializeRequest("14.5"));
  EXPECT_EQ(userdata->Raw, UserdataAnnouncement);
  EXPECT_GE(gap(*metadata, *initialize), gapFloor);
  EXPECT_GE(gap(*initialize, *userdata), gapFloor);
  EXPECT_LT(gap(*metadata, *initialize), noWait);
  EXPECT_LT(gap(*initialize, *userdata), noWait);
  // Nothing else, and nothing between the envelopes: no newline, no separator.
  EXPECT_FALSE(run.Host().Next(1500ms));
  EXPECT_EQ(run.Host().Received(),
            MetadataRequest + initializeRequest("14.5") + UserdataAnnouncement);

  EXPECT_EQ(run.FakeCalls("sw_vers"), "sw_vers -productVersion\n");
  const std::string log = run.Stderr();
  EXPECT_THAT(log, HasSubstr("Exit Code: 0\nStdout: 14.5\n\nStderr: \n"));
  EXPECT_THAT(log, Not(HasSubstr("reply after")));
  EXPECT_THAT(log, Not(HasSubstr("Error reading message")));
  expectCleanStop(run);
}

TEST(HandshakeE2e, SendsInitializeWithoutWaitingOnMacOS12AndWhenTheProbeFails) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string reported;  // "vm_os_version"
    std::string logged;
  };
  const Case cases[] = {
      {"macOS 12", {{"KIVO_FAKE_OS_VERSION", "12.7.1"}}, "12.7.1", "Stdout: 12.7.1\n"},
      {"sw_vers fails",
       {{"KIVO_FAKE_SW_VERS_EXIT", "1"}, {"KIVO_FAKE_SW_VERS_STDERR", "sw_vers: broken\\n"}},
       "",
       "Failed to get OS version: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::AgentRun run({.Env = c.env});
    // The host answers the metadata request but never the initialisation.
    run.Host().Answer("vm_metadata", metadataReply);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.Host().WaitFor("vm_metadata", 10s));
    const auto initialize = run.Host().Next(10s);
    const auto userdata = run.Host().Next(10s);
    ASSERT_TRUE(initialize && userdata);
    EXPECT_EQ(initialize->Raw, initializeRequest(c.reported));
    EXPECT_EQ(userdata->Raw, UserdataAnnouncement);
    EXPECT_GE(gap(*initialize, *userdata), gapFloor);
    EXPECT_LT(gap(*initialize, *userdata), noWait);
    EXPECT_THAT(run.Stderr(), HasSubstr(c.logged));
    EXPECT_THAT(run.Stderr(), Not(HasSubstr("reply after")));
    expectCleanStop(run);
  }
}

TEST(HandshakeE2e, WaitsForTheInitializeReplyOnMacOS13AndLater) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  constexpr auto replyDelay = 2s;
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "13.0"}}});
  run.Host().Answer("vm_metadata", metadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply, replyDelay);
  ASSERT_TRUE(run.Start());
  const auto initialize = run.Host().WaitFor("vm_initialize", 10s);
  const auto userdata = run.Host().Next(20s);
  ASSERT_TRUE(initialize && userdata);
  EXPECT_EQ(initialize->Raw, initializeRequest("13.0"));
  EXPECT_EQ(userdata->Raw, UserdataAnnouncement);
  // Held back until the reply came, and no longer: the 15 s time-out did not run out. (The reply
  // leaves the simulator replyDelay after it read the request, on the same clock.)
  EXPECT_GE(gap(*initialize, *userdata), replyDelay);
  EXPECT_LT(gap(*initialize, *userdata), replyDelay + noWait);
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("reply after")));
  expectCleanStop(run);
}

TEST(HandshakeE2e, SilentHostGetsThreeMetadataRequestsEightSecondsApart) {
  // The one slow test: the agent's real 8 s waits, three times (about 26 s).
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "12.7.1"}}});
  ASSERT_TRUE(run.Start());
  std::vector<vmsim::GuestEnvelope> requests;
  for (int i = 0; i < 3; ++i) {
    auto request = run.Host().Next(12s);
    ASSERT_TRUE(request) << "request " << i + 1;
    EXPECT_EQ(request->Raw, MetadataRequest);
    requests.push_back(*request);
  }
  const auto initialize = run.Host().Next(12s);
  const auto userdata = run.Host().Next(5s);
  ASSERT_TRUE(initialize && userdata);
  EXPECT_EQ(initialize->Raw, initializeRequest("12.7.1"));
  EXPECT_EQ(userdata->Raw, UserdataAnnouncement);
  // Each wait starts when its request has been written.
  EXPECT_GE(gap(requests[0], requests[1]), 8s - readSlack);
  EXPECT_GE(gap(requests[1], requests[2]), 8s - readSlack);
  EXPECT_GE(gap(requests[2], *initialize), 8s - readSlack);
  EXPECT_LT(gap(requests[0], *initialize), 24s + noWait);
  EXPECT_THAT(
      run.Stderr(),
      ContainsRegex(logStamp + R"(no "vm_metadata" reply after 8s \(attempt 1 of 3\))" + "\n" +
                    logStamp + R"(no "vm_metadata" reply after 8s \(attempt 2 of 3\))" + "\n" +
                    logStamp + R"(no "vm_metadata" reply after 8s \(attempt 3 of 3\))" + "\n"));
  expectCleanStop(run);
}

TEST(HandshakeE2e, AgentModeSendsExactlyTheAnnouncement) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Mode = "agent"});
  ASSERT_TRUE(run.Start());
  const auto announcement = run.Host().Next(10s);
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->Raw, AgentAnnouncement);
  EXPECT_FALSE(run.Host().Next(2s)) << "agent mode sends nothing else by itself";
  EXPECT_EQ(run.FakeCalls("sw_vers"), "");
  expectCleanStop(run);
}

TEST(HandshakeE2e, AgentModeWithoutItsDeviceRunsOnWithAChannelThatDropsEverything) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Mode = "agent", .Device = ""});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitForStderr("serial port does not exist; returning nil\n", 10s));
  EXPECT_EQ(run.WaitForExit(1s), -1) << "still running";
  expectCleanStop(run);
}

TEST(HandshakeE2e, DaemonWithoutItsDeviceExitsWithStatusOne) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Device = ""});
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.WaitForExit(10s), 1);
  EXPECT_THAT(run.Stderr(),
              MatchesRegex(logStamp + "failed to open serial port: open /dev/tty.virtio: no "
                                      "such file or directory\n"));
}

TEST(HandshakeE2e, GarbageOnTheStreamNeitherStopsNorFloods) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // A megabyte of bytes that are not JSON (and open no object) comes before the metadata reply.
  std::string garbage;
  while (garbage.size() < (1u << 20)) {
    garbage += "garbage ]] :: \"\x01\xff\n";
  }
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "12.7.1"}}});
  run.Host().AddRule({"vm_metadata", garbage, {}, true});
  run.Host().Answer("vm_metadata", metadataReply);
  ASSERT_TRUE(run.Start());
  const auto initialize = run.Host().WaitFor("vm_initialize", 10s);
  ASSERT_TRUE(initialize) << "the reply after the garbage did not end the metadata wait";
  EXPECT_LT(gap(run.Host().Envelopes().front(), *initialize), noWait);
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 5s));
  const std::string log = run.Stderr();
  size_t errors = 0;
  for (size_t at = log.find("Error reading message"); at != std::string::npos;
       at = log.find("Error reading message", at + 1)) {
    ++errors;
  }
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, 10u);
  EXPECT_LT(log.size(), 8192u);
  expectCleanStop(run);
}

TEST(HandshakeE2e, HostThatClosesItsEndLeavesTheAgentRunning) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "12.7.1"}}});
  run.Host().Answer("vm_metadata", metadataReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
  run.Host().CloseMaster();
  // The agent's read fails with EIO once the host is gone; that is logged, not fatal. A pty whose
  // master has gone reads as ended once the hang-up is through: the next try, a second later,
  // ends the reading, and only then is the agent's last line its stop.
  EXPECT_TRUE(run.WaitForStderr("input/output error", 5s));
  EXPECT_TRUE(run.WaitForStderr("End of stream, stopping reading\n", 5s)) << run.Stderr();
  EXPECT_EQ(run.WaitForExit(1s), -1) << "still running";
  expectCleanStop(run);
}

}  // namespace
