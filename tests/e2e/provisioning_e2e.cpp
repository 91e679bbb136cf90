// Shared-folder mounts and disk repartition of the real binary, end to end, against the host
// simulator: the host's messages go in over the device, the fake commands record what ran, and
// the replies come back as bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "support/files.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::EmptyMetadataReply;
using testkit::RepartitionFailure;
using testkit::RepartitionSuccess;

// The agent keeps a second between two writes; the simulator stamps an envelope a little after
// it was written.
constexpr auto writeGapFloor = 900ms;

// Gives the mount table as the given process sees it. The kernel shows /proc/PID/mounts for that
// process's own mount namespace, so the test can look into the agent's namespace without joining
// it.
std::string mountsOf(pid_t pid) {
  return testkit::ReadFile("/proc/" + std::to_string(pid) + "/mounts");
}

// Takes the mounts first and the resize second over one running daemon. The initialize reply
// carries two shares, one with blanks in its path and one two levels deep, and each is checked in
// the fake's call record, in the log and in the mount table.
TEST(ProvisioningE2e, MountsTheSharesOfTheInitializeReplyAndResizesOnRequest) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // With the TMPFS setting the fake command makes a real tmpfs mount instead of only recording its
  // call; the mount table checks further down depend on it.
  e2e::AgentRun run(
      {.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}, {"KIVO_FAKE_MOUNT_VIRTIOFS_TMPFS", "1"}}});
  // Both answers are in place before Start, since the daemon asks for them while it starts.
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize",
                    R"({"action":"vm_initialize","data":[)"
                    R"({"tag":"com.example.share","dest":"/Volumes/My Shared Files"},)"
                    R"({"tag":"cache","dest":"/Volumes/nested/cache"}]})");
  ASSERT_TRUE(run.Start());
  const auto announced = run.Host().WaitFor("vm_userdata", 10s);
  ASSERT_TRUE(announced);

  // The cache share is the last entry of the reply, so its log line means the entry before it has
  // been handled too, and the call record and log can be read whole.
  ASSERT_TRUE(
      run.WaitForStderr("Executed mount cmd: 'mount_virtiofs cache /Volumes/nested/cache'", 10s));
  // The record escapes blanks inside an argument, which proves that the path arrived as one
  // argument and not as three.
  EXPECT_EQ(run.FakeCalls("mount_virtiofs"),
            "mount_virtiofs com.example.share /Volumes/My\\ Shared\\ Files\n"
            "mount_virtiofs cache /Volumes/nested/cache\n");
  const std::string log = run.Stderr();
  EXPECT_THAT(log, HasSubstr("Mounts: \n"));
  EXPECT_THAT(log, HasSubstr("Underlying Type: []interface {}\n"));
  // The keys come out sorted, dest before tag, although the reply has tag first.
  EXPECT_THAT(log,
              HasSubstr("Underlying Value: [map[dest:/Volumes/My Shared Files "
                        "tag:com.example.share] map[dest:/Volumes/nested/cache tag:cache]]\n"));
  EXPECT_THAT(log, HasSubstr("Directory '/Volumes' exists!\n"));
  EXPECT_THAT(log, HasSubstr("Exit Code: 0\nStdout: \nStderr: \n"));
  // The fake really mounted them, inside the agent's namespace only.
  const std::string mounts = mountsOf(run.Pid());
  // The kernel writes a blank in a mount path as \040.
  EXPECT_THAT(mounts, HasSubstr("com.example.share /Volumes/My\\040Shared\\040Files tmpfs"));
  EXPECT_THAT(mounts, HasSubstr("cache /Volumes/nested/cache tmpfs"));

  ASSERT_TRUE(run.Host().Send(R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})"));
  const auto reply = run.Host().WaitFor("vm_repartition", 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Raw, RepartitionSuccess);
  // An announcement stamped 50 ms late would make a gap of one second measure as 950 ms, which
  // still passes.
  EXPECT_GE(reply->At - announced->At, writeGapFloor);
  EXPECT_EQ(run.FakeCalls("resize_partition.sh"), "resize_partition.sh 80g\n");
  EXPECT_THAT(run.Stdout(), Not(HasSubstr("repartition.sh")));
  EXPECT_EQ(run.Stop(), 0);
}

// Of the four entries, a and c reach the failing command, b has no dest, and the tag -o is refused
// before any command runs.
TEST(ProvisioningE2e, FailuresAreLoggedReportedAndAnswered) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"},
                             {"KIVO_FAKE_MOUNT_VIRTIOFS_EXIT", "71"},
                             {"KIVO_FAKE_MOUNT_VIRTIOFS_STDERR", "mount failed\\n"},
                             {"KIVO_FAKE_RESIZE_PARTITION_SH_EXIT", "3"},
                             {"KIVO_FAKE_RESIZE_PARTITION_SH_STDERR", "no space\\n"}}});
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize", R"({"action":"vm_initialize","data":[)"
                                     R"({"tag":"a","dest":"/Volumes/a"},)"
                                     R"({"tag":"b"},)"
                                     R"({"tag":"-o","dest":"/Volumes/opt"},)"
                                     R"({"tag":"c","dest":"/Volumes/c"}]})");
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
  ASSERT_TRUE(run.WaitForStderr("Executed mount cmd: 'mount_virtiofs c /Volumes/c'", 10s));
  // Every failing entry leaves the next one to be tried.
  EXPECT_EQ(run.FakeCalls("mount_virtiofs"),
            "mount_virtiofs a /Volumes/a\nmount_virtiofs c /Volumes/c\n");
  const std::string log = run.Stderr();
  // The first line feed after the text is the command's own, the second is the log's.
  EXPECT_THAT(log, HasSubstr("Exit Code: 71\nStdout: \nStderr: mount failed\n\n"));
  EXPECT_THAT(log, HasSubstr("exit status 71\n"));
  // This is entry b: its missing dest ends up as an empty path.
  EXPECT_THAT(log, HasSubstr("mkdir : no such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("Refusing to mount tag \"-o\" at \"/Volumes/opt\""));

  // A script that fails, then a payload of another shape: each gets its "Failure".
  ASSERT_TRUE(run.Host().Send(R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})"));
  const auto failed = run.Host().WaitFor("vm_repartition", 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Raw, RepartitionFailure);
  EXPECT_TRUE(run.WaitForStdout(
      "repartition.sh - exitCode: 3\n output: \n stderr: no space\n\n err: exit status 3\n", 5s))
      << run.Stdout();
  EXPECT_THAT(log, Not(HasSubstr("repartition.sh - exitCode")));

  // The size is now a JSON number, not a string.
  ASSERT_TRUE(run.Host().Send(R"({"action":"vm_repartition","data":{"diskSizeGB":80}})"));
  const auto refused = run.Host().WaitFor("vm_repartition", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Raw, RepartitionFailure);
  EXPECT_TRUE(run.WaitForStderr(
      "Invalid vm_repartition payload: data[\"diskSizeGB\"] is float64, not a string\n", 5s));
  // Still the one call from the first request: the refused payload never reached the script.
  EXPECT_EQ(run.FakeCalls("resize_partition.sh"), "resize_partition.sh 80g\n");
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
