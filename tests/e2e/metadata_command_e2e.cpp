// `kivo-vm-tools metadata` inside the guest, against the real daemon's API on 169.254.169.254:
// before the metadata has come, once it has, for a user without root, and with no daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "harness.h"
#include "support/eventually.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;

using vmtools::utils::ExecResult;

// Both inserts go to the front, so the later one puts `as` ahead of the agent: `{"region"}` with
// `as` set to `{"setpriv", "--"}` runs `setpriv -- <agent> metadata region`. The reverse order
// would put the wrapper after the program it has to start.
ExecResult metadata(const e2e::AgentRun& run, std::vector<std::string> args,
                    std::vector<std::string> as = {}) {
  args.insert(args.begin(), {e2e::AgentBinary().string(), "metadata"});
  args.insert(args.begin(), as.begin(), as.end());
  return run.RunInside(args);
}

TEST(MetadataCommandE2e, AsksTheDaemonsAPI) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  // Only vm_initialize gets a prepared answer. Leaving vm_metadata unanswered keeps the store
  // empty until the test sends the message itself.
  run.Host().Answer("vm_initialize", testkit::EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_metadata", 10s));

  // The service listens before the host has answered: no metadata yet.
  ExecResult before;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        before = metadata(run, {});
        // Exit code 3 means that no daemon answers, as NoDaemonAnswers below expects, so the loop
        // goes on until the service listens. Any other code ends it and is then checked to be 1.
        return before.ExitCode != 3;
      },
      15s))
      << before.Stderr;
  EXPECT_EQ(before.ExitCode, 1);
  EXPECT_EQ(before.Stdout, "");
  EXPECT_EQ(before.Stderr,
            "kivo-vm-tools metadata: Unable to get KIVO_VM_METADATA env or is provided an "
            "invalid json object.\n");
  const ExecResult beforeKey = metadata(run, {"region"});
  EXPECT_EQ(beforeKey.ExitCode, 1);
  EXPECT_EQ(beforeKey.Stderr, "kivo-vm-tools metadata: No metadata is provided.\n");

  ASSERT_TRUE(run.Host().Send(
      R"({"action":"vm_metadata","data":{"Region":"eu","user-data-url":"http://x/?a=1&b=2"}})"));
  ExecResult value;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // The daemon takes in the message in its own time, so early tries may still fail with code
        // 1.
        value = metadata(run, {"region"});
        return value.ExitCode == 0;
      },
      10s))
      << value.Stderr;
  EXPECT_EQ(value.Stdout, "eu\n");
  EXPECT_EQ(value.Stderr, "");

  const ExecResult all = metadata(run, {});
  EXPECT_EQ(all.ExitCode, 0) << all.Stderr;
  // Parsed values are compared, so member order and spacing in the printed text don't matter.
  EXPECT_EQ(boost::json::parse(all.Stdout),
            boost::json::parse(R"({"Region":"eu","user-data-url":"http://x/?a=1&b=2"})"));
  EXPECT_EQ(all.Stdout.back(), '\n');
  EXPECT_EQ(metadata(run, {"--json", "USER-DATA-URL"}).Stdout, "\"http://x/?a=1&b=2\"\n");

  const ExecResult missing = metadata(run, {"zone"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Stdout, "");
  EXPECT_EQ(missing.Stderr,
            "kivo-vm-tools metadata: Unable to find metadata value by provided key zone\n");

  // Any user may ask: no root, no device.
  const ExecResult nobody = metadata(
      run, {"Region"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(nobody.ExitCode, 0) << nobody.Stderr;
  EXPECT_EQ(nobody.Stdout, "eu\n");
  EXPECT_EQ(run.Stop(), 0);
}

// A guest without the daemon: nothing listens on 169.254.169.254.
TEST(MetadataCommandE2e, NoDaemonAnswers) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // These arguments run the subcommand in place of the daemon. It ends by itself, so the test
  // waits for its exit code and doesn't call Stop.
  e2e::AgentRun run({.Device = "", .Args = {"metadata", "region"}});
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.WaitForExit(15s), 3);
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_THAT(
      run.Stderr(),
      ::testing::StartsWith("kivo-vm-tools metadata: no daemon answers at 169.254.169.254:80: "));
}

}  // namespace
