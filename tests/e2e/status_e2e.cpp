// The daemon's status record and `kivo-vm-tools status`, end to end: the record follows the
// conversation with the simulated host, never holds what it must not, and the command run
// inside the daemon's namespaces waits for the userdata report and tells a dead daemon's record
// from a live one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "harness.h"
#include "status/record.h"
#include "support/base64.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::Base64;
using testkit::EmptyInitializeReply;
using testkit::EmptyMetadataReply;
using testkit::Eventually;
using testkit::ModeOf;
using testkit::ReadFile;
using testkit::UserdataMessage;
using vmtools::status::Record;

constexpr const char* recordPath = "/var/run/kivo/status.json";
const std::string metadataSecret = "metadata-secret-7f3a";
const std::string outputSecret = "output-secret-5b2c";

// A path inside the agent's namespaces, through the links on its way: /proc/PID/root would
// resolve an absolute link such as /var/run -> /run in the test's own root.
fs::path insidePath(const e2e::AgentRun& run, const fs::path& path) {
  fs::path resolved = "/";
  for (const fs::path& part : path.relative_path()) {
    resolved /= part;
    const fs::path outside = run.Inside(resolved.string());
    if (fs::is_symlink(outside)) {
      const fs::path target = fs::read_symlink(outside);
      resolved = target.is_absolute() ? target : resolved.parent_path() / target;
    }
  }
  return run.Inside(resolved.string());
}

// The record as the test sees it change, and every text of it seen so far.
class recordWatch {
 public:
  explicit recordWatch(const e2e::AgentRun& agent) : run(agent) {}

  fs::path Path() const { return insidePath(run, recordPath); }

  // The record once `condition` holds, within `limit`; the last one read otherwise, with a
  // failure.
  Record WaitFor(const std::function<bool(const Record&)>& condition,
                 std::chrono::nanoseconds limit, const char* what) {
    Record last;
    const bool held = Eventually(
        [&] {
          const std::string text = ReadFile(Path());
          if (text.empty()) {
            return false;
          }
          if (seen.find(text) == std::string::npos) {
            seen += text;
          }
          auto parsed = vmtools::status::ParseJSON(text);
          if (!parsed) {
            ADD_FAILURE() << "a torn or broken record: " << text;
            return false;
          }
          last = *parsed;
          return condition(last);
        },
        limit);
    EXPECT_TRUE(held) << what << "; the last record:\n" << vmtools::status::WriteJSON(last);
    return last;
  }

  std::string seen;

 private:
  const e2e::AgentRun& run;
};

struct statusRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::chrono::steady_clock::time_point ended;
};

statusRun runStatus(const e2e::AgentRun& run, std::vector<std::string> args) {
  args.insert(args.begin(), {e2e::AgentBinary().string(), "status"});
  const auto result = run.RunInside(args);
  return {result.ExitCode, result.Stdout, result.Stderr, std::chrono::steady_clock::now()};
}

// One daemon through a whole conversation: each state shows in the record as it comes, and
// `status --wait` returns when the userdata report has gone to the host.
TEST(StatusE2e, RecordFollowsTheConversation) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  // Metadata is answered by hand, later; one share mounts, the other cannot.
  run.Host().Answer("vm_initialize",
                    R"({"action":"vm_initialize","data":[{"tag":"data","dest":"/Volumes/data"},)"
                    R"({"tag":"logs","dest":"/dev/null/logs"}]})");
  ASSERT_TRUE(run.Start());
  recordWatch watch(run);

  ASSERT_TRUE(run.Host().WaitFor("vm_metadata", 10s));
  Record r = watch.WaitFor([](const Record& x) { return x.Agent.Pid != 0; }, 5s, "a record");
  EXPECT_EQ(r.Agent.Pid, run.Pid());
  EXPECT_EQ(r.Agent.Mode, "daemon");
  EXPECT_EQ(r.Agent.Version, e2e::AgentVersion());
  EXPECT_EQ(r.Host.Device, "/dev/tty.virtio");
  EXPECT_EQ(r.Host.Handshake, vmtools::host_link::HandshakeStep::Metadata);
  EXPECT_EQ(r.Host.Metadata, vmtools::host_link::MetadataReply::Waiting);
  EXPECT_EQ(r.Host.LastMessageAt, "");
  EXPECT_EQ(r.Userdata.State, vmtools::userdata::RunState::Waiting);
  EXPECT_EQ(r.Userdata.Since, "");
  EXPECT_EQ(ModeOf(watch.Path()), 0644u);
  EXPECT_EQ(ModeOf(watch.Path().parent_path()), 0755u);
  const statusRun early = runStatus(run, {});
  EXPECT_EQ(early.exitCode, 2) << early.err;
  EXPECT_THAT(early.out,
              HasSubstr("\nuserdata      waiting for the host's script; not asked yet\n"));
  EXPECT_THAT(early.out, HasSubstr("\n  metadata    waiting\n"));

  ASSERT_TRUE(run.Host().Send(R"({"action":"vm_metadata","data":{"password":")" + metadataSecret +
                              R"("}})"));
  r = watch.WaitFor(
      [](const Record& x) {
        return x.Host.Metadata == vmtools::host_link::MetadataReply::Received;
      },
      5s, "metadata received");
  EXPECT_EQ(r.Host.MetadataRequests, 1);
  EXPECT_NE(r.Host.LastMessageAt, "");
  r = watch.WaitFor(
      [](const Record& x) {
        return x.Host.Handshake == vmtools::host_link::HandshakeStep::Done &&
               x.Mounts.Shares.size() == 2 &&
               x.Mounts.Shares[1].State != vmtools::provisioning::ShareState::Pending &&
               x.MetadataService.State == vmtools::metadata_service::ServerState::Listening;
      },
      15s, "handshake, mounts and service done");
  EXPECT_EQ(r.Host.Initialize, vmtools::host_link::InitializeReply::Replied);
  EXPECT_EQ(r.Host.OSVersion, "14.5");
  EXPECT_NE(r.Userdata.Since, "");
  EXPECT_EQ(r.Mounts.Shares[0],
            (vmtools::status::ShareRecord{"data", "/Volumes/data",
                                          vmtools::provisioning::ShareState::Mounted, ""}));
  EXPECT_EQ(r.Mounts.Shares[1],
            (vmtools::status::ShareRecord{"logs", "/dev/null/logs",
                                          vmtools::provisioning::ShareState::Failed,
                                          "mkdir /dev/null: not a directory"}));
  EXPECT_EQ(r.MetadataService.Address, "169.254.169.254:80");
  EXPECT_EQ(r.MetadataService.LinkLocal, vmtools::metadata_service::LinkLocalState::Set);
  EXPECT_EQ(r.MetadataService.LinkLocalTries, 1);
  EXPECT_FALSE(r.Repartition);

  // Nothing to wait for yet: the time-out ends the wait with 2.
  const auto waitStart = std::chrono::steady_clock::now();
  const statusRun timedOut = runStatus(run, {"--wait", "--timeout", "1s"});
  EXPECT_EQ(timedOut.exitCode, 2) << timedOut.err;
  EXPECT_GE(timedOut.ended - waitStart, 1s);
  EXPECT_EQ(timedOut.err,
            "kivo-vm-tools status: waiting for the userdata script to finish (at most 1s)\n");

  ASSERT_TRUE(run.Host().Send(R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})"));
  ASSERT_TRUE(run.Host().WaitFor("vm_repartition", 10s));
  r = watch.WaitFor(
      [](const Record& x) {
        return x.Repartition &&
               x.Repartition->State != vmtools::provisioning::RepartitionState::Running;
      },
      5s, "repartition done");
  EXPECT_EQ(r.Repartition->Size, "80g");
  EXPECT_EQ(r.Repartition->State, vmtools::provisioning::RepartitionState::Success);

  // A script that prints a secret and sleeps: --wait returns when its report has gone out.
  // The time-out only keeps a broken run from hanging the test.
  auto waiting = std::async(std::launch::async, [&] {
    return runStatus(run, {"--wait", "--timeout", "60s"});
  });
  std::this_thread::sleep_for(300ms);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Host().Send(UserdataMessage("echo " + outputSecret + "\nsleep 2\n", "deploy-1")));
  r = watch.WaitFor(
      [](const Record& x) { return x.Userdata.State == vmtools::userdata::RunState::Running; }, 5s,
      "the script running");
  EXPECT_EQ(r.Userdata.DeploymentID, "deploy-1");
  EXPECT_NE(r.Userdata.StartedAt, "");
  EXPECT_FALSE(r.Userdata.Sentinel);
  const auto report = run.Host().WaitFor("vm_userdata_complete", 15s);
  ASSERT_TRUE(report);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const statusRun waited = waiting.get();
  EXPECT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_GE(waited.ended - sent, 2s) << "not before the script's end";
  EXPECT_GE(waited.ended, report->At - 200ms) << "not before the report";
  EXPECT_LT(waited.ended - report->At, 3s) << "soon after the report";
  EXPECT_EQ(waited.err,
            "kivo-vm-tools status: waiting for the userdata script to finish (at most 1m0s)\n");
  EXPECT_THAT(waited.out, HasSubstr("\nuserdata      success (exit code 0)\n"));
  EXPECT_THAT(waited.out, HasSubstr("\n  deployment  deploy-1\n  sentinel    present"));
  r = watch.WaitFor(
      [](const Record& x) { return x.Userdata.State == vmtools::userdata::RunState::Finished; }, 5s,
      "the script finished");
  EXPECT_EQ(r.Userdata.Status, vmtools::userdata::UserdataStatus::Success);
  EXPECT_EQ(r.Userdata.ExitCode, 0);
  EXPECT_NE(r.Userdata.FinishedAt, "");
  EXPECT_TRUE(r.Userdata.Sentinel);

  const statusRun json = runStatus(run, {"--json"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.out, ReadFile(watch.Path()));

  // What the host said in confidence and what the script printed never reach the record.
  ASSERT_FALSE(watch.seen.empty());
  for (const std::string& secret :
       {metadataSecret, outputSecret, std::string("sleep 2"), Base64("echo " + outputSecret)}) {
    EXPECT_THAT(watch.seen, ::testing::Not(HasSubstr(secret)));
  }

  // A record whose pid is dead, or now another program's, was left by a daemon that died.
  Record stale = r;
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int waitStatus = 0;
  ::waitpid(child, &waitStatus, 0);
  for (const pid_t pid : {child, ::getpid()}) {
    SCOPED_TRACE(pid);
    stale.Agent.Pid = pid;
    std::ofstream(watch.Path(), std::ios::trunc) << vmtools::status::WriteJSON(stale);
    const statusRun gone = runStatus(run, {});
    EXPECT_EQ(gone.exitCode, 3);
    EXPECT_EQ(gone.out, "");
    EXPECT_THAT(gone.err,
                HasSubstr("no daemon is running: the status record at " + std::string(recordPath) +
                          " was left by process " + std::to_string(pid)));
  }
  EXPECT_EQ(run.Stop(), 0);
}

// A failing script ends a --wait begun as the daemon starts, with 1.
TEST(StatusE2e, WaitEndsWithOneWhenTheScriptFails) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  run.Host().AddRule({.Action = "vm_userdata",
                      .Reply = UserdataMessage("sleep 1\nexit 3\n", "deploy-2"),
                      .Delay = 500ms,
                      .Once = true});
  ASSERT_TRUE(run.Start());
  // Its first envelope says the agent runs in its namespaces, which the command must enter.
  ASSERT_TRUE(run.Host().WaitFor("vm_metadata", 10s));
  auto waiting = std::async(std::launch::async, [&] {
    return runStatus(run, {"--wait", "--timeout", "60s"});
  });
  const auto report = run.Host().WaitFor("vm_userdata_complete", 20s);
  ASSERT_TRUE(report);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const statusRun waited = waiting.get();
  EXPECT_EQ(waited.exitCode, 1) << waited.err;
  EXPECT_GE(waited.ended, report->At - 200ms);
  EXPECT_LT(waited.ended - report->At, 3s);
  EXPECT_THAT(waited.out, HasSubstr("\nuserdata      failed (exit code 3)\n"));
  EXPECT_EQ(run.Stop(), 0);
}

// No daemon: a fresh /var/run, as after a boot in which the daemon never started.
TEST(StatusE2e, NoDaemonNoRecord) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Device = "", .Args = {"status", "--json"}});
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.WaitForExit(10s), 3);
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_EQ(run.Stderr(), "kivo-vm-tools status: no daemon is running (no status record at " +
                              std::string(recordPath) + ")\n");
}

}  // namespace
