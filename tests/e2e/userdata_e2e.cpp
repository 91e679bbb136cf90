// The userdata script of the real binary, end to end: the host answers the daemon's
// announcement with a vm_userdata message, the agent runs the script as root and reports, the
// log and the sentinel appear inside the agent's namespace, and nothing is left running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testkit::EmptyInitializeReply;
using testkit::EmptyMetadataReply;
using testkit::Eventually;
using testkit::ProcessGone;
using testkit::UserdataMessage;
using testkit::UserdataReport;

// The pattern fixes whole seconds and a literal Z. MatchesRegex has to match the entire text, so a
// fraction or a numeric offset in a stamp would fail the tests.
const std::string utcStamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)";

// Searching with rfind from position 0 can match only at the start of a name, which makes it a
// prefix test. Subfolders are not entered.
int scriptFilesIn(const std::filesystem::path& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    count += entry.path().filename().string().rfind("kivo-userdata-", 0) == 0 ? 1 : 0;
  }
  return count;
}

TEST(UserdataE2e, AnnouncedScriptRunsOnceAndIsReported) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  // The script's own shell expands $USER, pwd and id, so the reported line shows the user, folder
  // and uid the agent really gave it.
  const std::string script = "echo \"hello from $USER in $(pwd), uid $(id -u)\"\n";
  // Once matters: the rule is spent on the first announcement, so every later userdata message in
  // this test comes from the explicit Send below.
  run.Host().AddRule(
      {.Action = "vm_userdata", .Reply = UserdataMessage(script, "deploy-1"), .Once = true});
  ASSERT_TRUE(run.Start());

  const auto announced = run.Host().WaitFor("vm_userdata", 10s);
  ASSERT_TRUE(announced);
  const auto first = run.Host().WaitFor("vm_userdata_complete", 10s);
  ASSERT_TRUE(first);
  // Raw holds the JSON bytes as they came, so the newline that echo printed is expected as a
  // backslash and an n, not as a line break.
  EXPECT_EQ(first->Raw, UserdataReport("success", "0", "hello from root in /, uid 0\\n"));
  EXPECT_GE(first->At - announced->At, 900ms) << "the channel's write gap";

  const std::string log = run.Stderr();
  EXPECT_THAT(log, HasSubstr("Executing userdata script /tmp/kivo-userdata-"));
  EXPECT_THAT(log, HasSubstr(".sh (no timeout)\n"));
  EXPECT_THAT(log, HasSubstr("Userdata completed with status \"success\"\n"));
  // The output's own newline is followed by a second one, so the log has an empty line before the
  // closing entry. The whole file is matched, so a second run's output would fail here too.
  EXPECT_THAT(run.ReadInside("/var/log/kivo/userdata.log"),
              MatchesRegex(R"(\[kivo-vm-tools\] userdata started at )" + utcStamp +
                           "\nhello from root in /, uid 0\n\n"
                           R"(\[kivo-vm-tools\] userdata finished with status "success" \(exit )"
                           R"(code 0\) at )" +
                           utcStamp + "\n"));
  EXPECT_THAT(run.ReadInside("/var/db/kivo/userdata-done"),
              MatchesRegex("deploy-1\n" + utcStamp + "\n"));
  // The masks below keep the setuid, setgid and sticky bits as well as the permissions, so a stray
  // special bit fails the comparison.
  struct stat st {};
  ASSERT_EQ(::stat(run.Inside("/var/log/kivo/userdata.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(run.Inside("/var/db/kivo/userdata-done").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same deployment twice more, in one write: both skipped, reported in order.
  const std::string again = UserdataMessage("echo never", "deploy-1");
  // The two messages are joined with nothing between them, so the agent has to find the boundary
  // itself. Each WaitFor in the loop takes the next report, which is why two rounds are needed.
  ASSERT_TRUE(run.Host().Send(again + again));
  for (int i = 0; i < 2; ++i) {
    const auto skipped = run.Host().WaitFor("vm_userdata_complete", 10s);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(
        skipped->Raw,
        UserdataReport("skipped", "0",
                       "skip userdata execution: userdata already completed for this deployment"));
  }
  EXPECT_EQ(scriptFilesIn(run.Inside("/tmp")), 0) << "no script file outlives its run";
  EXPECT_EQ(run.Stop(), 0);
}

TEST(UserdataE2e, TimeoutKillsEverythingTheScriptStarted) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run(
      {.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}, {"KIVO_USERDATA_TIMEOUT", "1500ms"}}});
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  // Here $$ is the script's shell and $! the second sleep, the last job started. The final wait
  // keeps the shell alive until the timeout strikes; without it the script would end at once. Both
  // sleeps last far longer than the 15s allowed for the report, so a timeout that never fires
  // fails the test.
  const std::string script =
      "echo started\n(sleep 60; echo late) &\nsleep 60 &\necho \"$$ $!\" > /tmp/pids\nwait\n";
  run.Host().AddRule(
      {.Action = "vm_userdata", .Reply = UserdataMessage(script, "deploy-2"), .Once = true});
  ASSERT_TRUE(run.Start());
  const auto timedOut = run.Host().WaitFor("vm_userdata_complete", 15s);
  ASSERT_TRUE(timedOut);
  // Output written before the kill is still reported, with -1 in place of an exit code.
  EXPECT_EQ(timedOut->Raw, UserdataReport("timeout", "-1", "started\\n"));
  EXPECT_THAT(run.Stderr(), HasSubstr(".sh with timeout 1.5s\n"));
  EXPECT_THAT(run.Stderr(),
              HasSubstr("Userdata completed with status \"timeout\" (exit code -1)\n"));

  // Both start at zero so that a missing or empty pids file is caught by the assertions instead of
  // leaving unset values to be checked as processes.
  pid_t leader = 0;
  pid_t background = 0;
  std::istringstream(run.ReadInside("/tmp/pids")) >> leader >> background;
  ASSERT_GT(leader, 0);
  ASSERT_GT(background, 0);
  // The result is dropped on purpose: the two expectations that follow repeat the check and show
  // which process survived. The 2s limit is far below the 60s sleeps, so a natural end cannot pass
  // for a kill.
  Eventually([&] { return ProcessGone(leader) && ProcessGone(background); }, 2s, 10ms);
  EXPECT_TRUE(ProcessGone(leader));
  EXPECT_TRUE(ProcessGone(background));
  // A timed out run leaves the sentinel as well, so it counts as done for its deployment.
  EXPECT_THAT(run.ReadInside("/var/db/kivo/userdata-done"), HasSubstr("deploy-2\n"));
  EXPECT_EQ(scriptFilesIn(run.Inside("/tmp")), 0);
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
