/*
 * Checks the report that ends each message: its exact bytes, its log line, and that there is still
 * one when a hook, the encoding or the channel fails. Most tests read it from the recording
 * channel by way of Run or Handle. The last one sends it through a real serial channel over a
 * socket pair and reads it at the other end.
 */
#include <sys/socket.h>

#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

using UserdataReport = UserdataTest;

TEST_F(UserdataReport, EnvelopeBytesAndLogLineForEachOutcome) {
  struct Case {
    std::string payload;
    std::string wire;
    std::string logLine;
  };
  const Case cases[] = {
      {R"({"script":")" + Base64("echo hello") + "\"}",
       R"({"action":"vm_userdata_complete","message":"success","response":{"exit_code":"0","output":"hello\n","status":"success"},"type":"guest_vm"})",
       "Userdata completed with status \"success\"\n"},
      {R"({"script":")" + Base64("echo '<a & b>'; exit 2") + "\"}",
       R"({"action":"vm_userdata_complete","message":"failed","response":{"exit_code":"2","output":"\u003ca \u0026 b\u003e\n","status":"failed"},"type":"guest_vm"})",
       "Userdata completed with status \"failed\" (exit code 2)\n"},
      {R"({"script":")" + Base64("printf 'a\\xffb'") + "\"}",
       R"({"action":"vm_userdata_complete","message":"success","response":{"exit_code":"0","output":"a\ufffdb","status":"success"},"type":"guest_vm"})",
       "Userdata completed with status \"success\"\n"},
      {R"({"script":""})",
       R"({"action":"vm_userdata_complete","message":"skipped","response":{"exit_code":"0","output":"no userdata configured","status":"skipped"},"type":"guest_vm"})",
       "Userdata completed with status \"skipped\"\n"},
      {R"([])",
       R"({"action":"vm_userdata_complete","message":"failed","response":{"exit_code":"-1","output":"unexpected userdata payload","status":"failed"},"type":"guest_vm"})",
       "Userdata completed with status \"failed\" (exit code -1)\n"},
  };
  // These payloads carry no deployment ID, so a sentinel left by one case would have the next
  // script skipped. It is removed before each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ::unlink(config.userdataSentinelPath.c_str());
    // A capture for each case, or the success line of the first could satisfy the third.
    LogCapture lines;
    EXPECT_EQ(host_link::EncodeEnvelope(Handle(c.payload)), c.wire);
    EXPECT_NE(lines.Unstamped().find(c.logLine), std::string::npos) << lines.Unstamped();
  }
}

TEST_F(UserdataReport, TimeoutReportsTheOutputSoFar) {
  // Set before Run makes the handler, as the fixture clears this variable. The script would sleep
  // for 10 s, so the limit of 300 ms ends it after its first line.
  ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", "300ms");
  EXPECT_EQ(
      host_link::EncodeEnvelope(Run("echo started; sleep 10")),
      R"({"action":"vm_userdata_complete","message":"timeout","response":{"exit_code":"-1","output":"started\n","status":"timeout"},"type":"guest_vm"})");
  EXPECT_NE(log.Unstamped().find("Userdata completed with status \"timeout\" (exit code -1)\n"),
            std::string::npos);
}

TEST_F(UserdataReport, UnusableChannelIsLoggedAndTheSentinelStays) {
  channel->failWith = "write /dev/tty.virtio: file already closed";
  Run("echo hi", "A");
  EXPECT_NE(log.Unstamped().find("Failed to send \"vm_userdata_complete\" message: write "
                                 "/dev/tty.virtio: file already closed\n"),
            std::string::npos)
      << log.Unstamped();
  channel->failWith.reset();
  // The run counts as done although its report failed, so the same deployment does not run twice.
  EXPECT_EQ(Field(Run("echo hi", "A"), "status"), "skipped");
}

// Faults inside the agent (a hook that throws, a report that cannot be encoded) still give
// exactly one report, and every result passes through the post-execution hooks once.
TEST_F(UserdataReport, InternalFailuresStillGiveOneReportAndOnePassThroughTheHooks) {
  // Takes one entry per result, from a hook registered after the one that throws. An entry for
  // "post" therefore also shows that a throwing hook does not stop the hooks behind it.
  std::vector<std::string> posts;
  T().RegisterUserdataPreExecutionHook([](const UserdataExecution& e) -> vmcommon::Result<void> {
    if (e.DeploymentID == "pre") {
      throw std::runtime_error("policy file unreadable");
    }
    return vmcommon::Ok();
  });
  T().RegisterUserdataPostExecutionHook([](const UserdataExecution& e, const UserdataResult&) {
    if (e.DeploymentID == "post") {
      throw std::runtime_error("audit disk full");
    }
  });
  T().RegisterUserdataPostExecutionHook([&](const UserdataExecution& e, const UserdataResult& r) {
    posts.push_back(e.DeploymentID + ":" + std::string(StatusName(r.Status)));
  });

  const host_link::Envelope pre = Run("echo no", "pre");
  EXPECT_EQ(Field(pre, "status"), "failed");
  EXPECT_EQ(Field(pre, "output"), "pre-execution hook failed: policy file unreadable");
  // The hook failed before the script could run, so the deployment is not marked as done.
  EXPECT_FALSE(SentinelExists());

  const host_link::Envelope post = Run("echo yes", "post");
  // A post-execution hook that throws is logged but does not change the result of the run.
  EXPECT_EQ(Field(post, "status"), "success");
  EXPECT_EQ(Field(post, "output"), "yes\n");
  EXPECT_EQ(Sentinel().substr(0, 5), "post\n");
  EXPECT_NE(LogFileText().find("finished with status \"success\""), std::string::npos);
  EXPECT_NE(log.Unstamped().find("Userdata post-execution hook failed: audit disk full\n"),
            std::string::npos);

  // The first attempt to send throws, and a second report takes its place. It keeps the status and
  // exit code 3 of the run and replaces only the output.
  channel->throwOnce = true;
  const host_link::Envelope report = Run("exit 3", "report");
  EXPECT_EQ(Field(report, "status"), "failed");
  EXPECT_EQ(Field(report, "exit_code"), "3");
  EXPECT_EQ(Field(report, "output"), "failed to report userdata output: out of memory");

  // "report" appears once, so the replacement report did not go through the hooks again.
  const std::vector<std::string> want = {"pre:failed", "post:success", "report:failed"};
  EXPECT_EQ(posts, want);
}

TEST_F(UserdataReport, ThroughTheSerialChannelWithItsWriteGap) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  vmcommon::UniqueFd host(fds[0]);
  auto serial = std::make_shared<host_link::serialChannel>(vmcommon::UniqueFd(fds[1]),
                                                           "/dev/tty.virtio", 20ms);
  // Must come before the first T(), which ties the handler to the sender that exists then.
  SendThrough(serial);
  // Called directly, because Handle counts reports on the recording channel and this one does not
  // pass through it.
  T().processUserdata(boost::json::parse(R"({"script":")" + Base64("echo hi") + "\"}"),
                      T().Ticket());
  std::string received(512, '\0');
  // The report has been written by the time processUserdata returns, so one read finds it, and 512
  // bytes are more than it needs.
  const ssize_t n = ::read(host.Get(), received.data(), received.size());
  ASSERT_GT(n, 0);
  received.resize(static_cast<size_t>(n));
  // Equality with all that was read shows that the channel adds nothing around the JSON, not even
  // a line end.
  EXPECT_EQ(
      received,
      R"({"action":"vm_userdata_complete","message":"success","response":{"exit_code":"0","output":"hi\n","status":"success"},"type":"guest_vm"})");
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
