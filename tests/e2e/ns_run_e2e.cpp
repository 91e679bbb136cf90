// kivo-ns-run: what the agent sees in its namespaces, and that none of it reaches the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

TEST(NsRunE2e, GivesTheAgentPrivateFilesDevicesAndNetwork) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // Agent mode without its device idles: a quiet process to look at.
  e2e::AgentRun run({.Mode = "agent", .Device = ""});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitForStderr("serial port does not exist", 10s));
  const std::string probe = "kivo-e2e-probe-" + std::to_string(::getpid());
  const auto inside = run.RunInside(
      {"/bin/sh", "-c",
       "touch /var/log/" + probe + " /var/db/" + probe + " /Volumes/" + probe + " /tmp/" + probe +
           " && ls /dev && ip -o addr show && echo fine > " + (run.FakesDir() / probe).string()});
  ASSERT_EQ(inside.ExitCode, 0) << inside.Stderr;
  for (const char* dir : {"/var/log/", "/var/db/", "/Volumes/", "/tmp/"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(fs::exists(run.Inside(dir + probe)));
    EXPECT_FALSE(fs::exists(dir + probe)) << "leaked to the machine";
  }
  // The scratch directory is shared; the machine's devices are not all there.
  std::ifstream shared(run.FakesDir() / probe);
  std::string line;
  EXPECT_TRUE(std::getline(shared, line) && line == "fine");
  EXPECT_THAT(inside.Stdout, HasSubstr("null\n"));
  EXPECT_THAT(inside.Stdout, HasSubstr("pts\n"));
  EXPECT_THAT(inside.Stdout, Not(HasSubstr("vda")));
  // Only lo, and it is up.
  EXPECT_THAT(inside.Stdout, HasSubstr("lo    inet 127.0.0.1/8"));
  EXPECT_THAT(inside.Stdout, Not(HasSubstr("eth")));
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
