// Outside input against the real daemon, end to end: a userdata script (which may carry
// credentials) never reaches the debug log, and links planted at the fixed paths the daemon
// writes as root are not followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "support/base64.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::Base64;
using testkit::EmptyInitializeReply;
using testkit::EmptyMetadataReply;
using testkit::UserdataMessage;
using testkit::UserdataReport;

// The daemon with its handshake answered, up to its vm_userdata announcement.
void startAnnounced(e2e::AgentRun& run) {
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
}

TEST(SecurityE2e, DebugLogShowsTheUserdataMessageButNotItsScript) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}, {"DEBUG", "1"}}});
  ASSERT_NO_FATAL_FAILURE(startAnnounced(run));
  const std::string script = "TOKEN=s3cr3t-4f9a; echo \"token ${#TOKEN} long\"\n";
  const std::string encoded = Base64(script);
  ASSERT_TRUE(run.Host().Send(UserdataMessage(script, "d1")));
  const auto report = run.Host().WaitFor("vm_userdata_complete", 10s);
  ASSERT_TRUE(report);
  EXPECT_THAT(report->Raw, HasSubstr(R"("output":"token 11 long\n")"));

  const std::string log = run.Stderr();
  EXPECT_THAT(log,
              HasSubstr("Message Received:  &{vm_userdata map[deployment_id:d1 script:<redacted " +
                        std::to_string(encoded.size()) + " bytes>]}\n"));
  // The handshake's replies are shown in full: the debug line is on.
  EXPECT_THAT(log, HasSubstr("Message Received:  &{vm_metadata map[]}\n"));
  for (const std::string& secret : {encoded, std::string("s3cr3t"), encoded.substr(0, 12)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(run.Stdout(), Not(HasSubstr(secret)));
  }
  EXPECT_EQ(run.Stop(), 0);
}

TEST(SecurityE2e, LinksPlantedAtTheUserdataLogAndSentinelAreNotFollowed) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  ASSERT_NO_FATAL_FAILURE(startAnnounced(run));
  // A file root must not write, whose first line is the deployment about to run.
  const std::string victimText = "d1\nnot the agent's\n";
  std::ofstream(run.Inside("/var/db/victim"), std::ios::binary) << victimText;
  fs::create_directories(run.Inside("/var/log/kivo"));
  fs::create_directories(run.Inside("/var/db/kivo"));
  fs::create_symlink("/var/db/victim", run.Inside("/var/log/kivo/userdata.log"));
  fs::create_symlink("/var/db/victim", run.Inside("/var/db/kivo/userdata-done"));

  ASSERT_TRUE(run.Host().Send(UserdataMessage("echo ran\n", "d1")));
  const auto report = run.Host().WaitFor("vm_userdata_complete", 10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Raw, UserdataReport("success", "0", "ran\\n"));
  EXPECT_EQ(run.ReadInside("/var/db/victim"), victimText);
  EXPECT_THAT(run.Stderr(),
              HasSubstr("Failed to open userdata log /var/log/kivo/userdata.log: open "
                        "/var/log/kivo/userdata.log: too many levels of symbolic links\n"));
  // The sentinel is now the agent's own file, and vetoes the same deployment.
  EXPECT_FALSE(fs::is_symlink(run.Inside("/var/db/kivo/userdata-done")));
  EXPECT_EQ(run.ReadInside("/var/db/kivo/userdata-done").substr(0, 3), "d1\n");
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
