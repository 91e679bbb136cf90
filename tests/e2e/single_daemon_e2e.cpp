// One daemon at a time: a second daemon started beside a running one (by hand, as root, in the
// same machine) refuses to start before it touches the device, the network or the mounts, and
// the first one goes on as if nothing had happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.h"
#include "support/eventually.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(SingleDaemonE2e, SecondDaemonRefusesAndLeavesTheFirstAlone) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun first({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  first.Host().Answer("vm_metadata", R"({"action":"vm_metadata","data":{"region":"eu"}})");
  first.Host().Answer("vm_initialize",
                      R"({"action":"vm_initialize","data":[{"tag":"t","dest":"/Volumes/t"}]})");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.Host().WaitFor("vm_userdata", 15s));
  const std::vector<std::string> region = {e2e::AgentBinary().string(), "metadata", "region"};
  ASSERT_TRUE(testkit::Eventually([&] { return first.RunInside(region).Stdout == "eu\n"; }, 15s));
  ASSERT_TRUE(first.WaitForStderr("Executed mount cmd", 10s));

  const std::string received = first.Host().Received();
  const std::string log = first.Stderr();
  const std::string calls = first.FakeCalls("ifconfig") + first.FakeCalls("route") +
                            first.FakeCalls("mount_virtiofs") + first.FakeCalls("sw_vers");
  const std::string pid = std::to_string(first.Pid());

  // As an operator would start one: as root, with launchd's environment, the fakes first on
  // PATH so that whatever it ran would be recorded.
  const auto second = first.RunInside(
      {"timeout", "20", "env", "-i", "PATH=" + e2e::FakesBin().string() + ":/usr/bin:/bin",
       "KIVO_FAKE_LOG_DIR=" + first.FakesDir().string(), "KIVO_FAKE_IN_NAMESPACE=1",
       "KIVO_MODE=daemon", e2e::AgentBinary().string()});
  EXPECT_EQ(second.ExitCode, 75);
  EXPECT_EQ(second.Stdout, "");
  EXPECT_TRUE(std::regex_match(
      second.Stderr,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Not starting: another kivo-vm-tools daemon )"
                 "is running as process " +
                 pid + R"(: it holds /var/run/kivo/daemon\.lock\n)")))
      << second.Stderr;

  // The first one's device, alias, shares and log: as they were.
  EXPECT_EQ(first.Host().Received(), received) << "the second one wrote to the host";
  EXPECT_EQ(first.FakeCalls("ifconfig") + first.FakeCalls("route") +
                first.FakeCalls("mount_virtiofs") + first.FakeCalls("sw_vers"),
            calls);
  EXPECT_EQ(first.Stderr(), log);
  EXPECT_EQ(first.RunInside({"cat", "/var/run/kivo/daemon.lock"}).Stdout, pid + "\n");
  EXPECT_THAT(first.RunInside({"cat", "/var/run/kivo/status.json"}).Stdout,
              HasSubstr("\"pid\": " + pid + ",\n"));
  EXPECT_THAT(first.RunInside({"ip", "-o", "addr", "show", "dev", "lo"}).Stdout,
              HasSubstr("169.254.169.254/32"));
  // The host's messages still reach the first one alone, and its service answers.
  ASSERT_TRUE(first.Host().Send(R"({"action":"vm_metadata","data":{"region":"us"}})"));
  EXPECT_TRUE(testkit::Eventually([&] { return first.RunInside(region).Stdout == "us\n"; }, 10s));
  EXPECT_EQ(first.Stop(), 0);
}

}  // namespace
