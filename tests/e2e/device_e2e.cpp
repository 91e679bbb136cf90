// The serial devices held by one process at a time, and the logs that launchd hands over
// following newsyslog's rotation: the real binary, end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Root opens a terminal that another holds exclusively; a desktop session's agent and any other
// user do not. The runs here keep root's identity but lose that right.
const std::vector<std::string> withoutAdminRight = {"setpriv", "--bounding-set=-sys_admin", "--"};

TEST(DeviceE2e, DaemonHoldsItsDeviceSoNoOtherUserCanOpenIt) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run;
  // The device nodes of a macOS guest are open to every user.
  ASSERT_EQ(::chmod(run.Host().SlavePath().c_str(), 0666), 0);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_metadata", 10s));

  const auto snoop = run.RunInside({"setpriv", "--bounding-set=-sys_admin", "--", "sh", "-c",
                                    "exec 3<>/dev/tty.virtio && echo opened"});
  EXPECT_NE(snoop.ExitCode, 0);
  EXPECT_EQ(snoop.Stdout, "");
  EXPECT_THAT(snoop.Stderr, HasSubstr("busy"));
  EXPECT_EQ(run.Stop(), 0);
}

// Fast user switching: two desktop sessions each run the agent on the one device. The second
// waits quietly and takes over when the first ends (its user logs out).
TEST(DeviceE2e, SecondAgentWaitsForTheDeviceAndTakesOverWhenTheFirstEnds) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun first({.Mode = "agent", .Wrapper = withoutAdminRight});
  ASSERT_TRUE(first.Start());
  const auto firstInit = first.Host().WaitFor("agent_init", 10s);
  ASSERT_TRUE(firstInit);

  e2e::AgentRun second(
      {.Mode = "agent", .Pty = first.Host().SlavePath(), .Wrapper = withoutAdminRight});
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitForStderr(
      "serial port /dev/tty.virtio1 is held by another session; waiting for it\n", 10s))
      << second.Stderr();
  EXPECT_FALSE(first.Host().WaitFor("agent_init", 2s)) << "both agents announced themselves";
  // Waiting is quiet: one line, whatever the number of tries.
  EXPECT_EQ(second.Stderr().find("held by another session", second.Stderr().find("held") + 1),
            std::string::npos);

  EXPECT_EQ(first.Stop(), 0);
  ASSERT_TRUE(second.WaitForStderr("serial port /dev/tty.virtio1 is free; taking it over\n", 10s))
      << second.Stderr();
  const auto secondInit = first.Host().WaitFor("agent_init", 10s);
  ASSERT_TRUE(secondInit);
  EXPECT_EQ(secondInit->Raw, testkit::AgentAnnouncement);

  // A host message now reaches the second agent.
  ASSERT_TRUE(first.Host().Send(R"({"action":"no_such_action","data":{}})"));
  EXPECT_TRUE(second.WaitForStderr("Unhandled action: no_such_action\n", 10s)) << second.Stderr();
  EXPECT_EQ(second.Stop(), 0);
}

TEST(DeviceE2e, AgentWaitingForTheDeviceStopsOnSigterm) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun first({.Mode = "agent", .Wrapper = withoutAdminRight});
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.Host().WaitFor("agent_init", 10s));
  e2e::AgentRun second(
      {.Mode = "agent", .Pty = first.Host().SlavePath(), .Wrapper = withoutAdminRight});
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitForStderr("waiting for it\n", 10s));
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_THAT(second.Stderr(), HasSubstr("Receive process exit event\n"));
  EXPECT_EQ(first.Stop(), 0);
}

// newsyslog renames the file that launchd opened and puts an empty one in its place: the
// daemon's next lines, plain log and metadata log alike, go to the new file.
TEST(DeviceE2e, LogsFollowTheirFilesThroughARotation) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", R"({"action":"vm_metadata","data":{"region":"eu"}})");
  run.Host().Answer("vm_initialize", testkit::EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  const std::vector<std::string> fetchRegion = {"curl", "-s", "-m", "5",
                                                "http://169.254.169.254/metadata/region"};
  ASSERT_TRUE(testkit::Eventually(
      [&] { return run.RunInside(fetchRegion).Stdout == R"({"value":"eu"})"; }, 15s));

  for (const char* name : {"agent.stderr", "agent.stdout"}) {
    fs::rename(run.Work() / name, run.Work() / (std::string(name) + ".0"));
    std::ofstream(run.Work() / name);
  }
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(run.Host().Send(R"({"action":"after_rotation","data":{}})"));
  EXPECT_TRUE(run.WaitForStderr("Unhandled action: after_rotation\n", 10s));
  run.RunInside({"curl", "-s", "-m", "5", "http://169.254.169.254/metadata/after-rotation"});
  EXPECT_TRUE(run.WaitForStdout("/metadata/after-rotation", 10s)) << run.Stdout();
  EXPECT_EQ(run.Stop(), 0);

  const std::string before = testkit::ReadFile(run.Work() / "agent.stderr.0");
  // The OS probe's line was written before the rotation.
  EXPECT_THAT(before, HasSubstr("Stdout: 14.5\n"));
  EXPECT_THAT(before, Not(HasSubstr("after_rotation")));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Stdout: 14.5\n")));
}

}  // namespace
