/*
 * Feeds vm_userdata payloads to the userdata subsystem and checks which are refused, skipped,
 * decoded or run. Most tests go through Handle, which calls the handler directly and expects one
 * recorded report per payload. The last two go through the agent's dispatcher, where messages
 * overlap and wait for one another. The sentinel file links the runs: its first line is the
 * deployment ID of the last run, and a later message is skipped or run by what it finds there.
 * Each test starts with no sentinel, in a fresh folder.
 */
#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

using UserdataIntake = UserdataTest;

TEST_F(UserdataIntake, RefusesPayloadsOfEveryWrongShape) {
  struct Case {
    std::string payload;
    std::string status;
    std::string exitCode;
    std::string output;
  };
  // The cases come in three groups: a payload or script of the wrong JSON type fails, an absent or
  // empty script is skipped with exit code 0, and text that is not standard padded base64 fails
  // with a position. "YQ" lacks its padding, so the error names byte 0, where its incomplete group
  // of four starts. In "ZWNobyBo-_8=" eight good characters come first, so the "-" is at byte 8.
  const Case cases[] = {
      {R"([1,2])", "failed", "-1", "unexpected userdata payload"},
      {R"("c2NyaXB0")", "failed", "-1", "unexpected userdata payload"},
      {R"(42)", "failed", "-1", "unexpected userdata payload"},
      {R"(true)", "failed", "-1", "unexpected userdata payload"},
      {R"(null)", "failed", "-1", "unexpected userdata payload"},
      {R"({"script":null})", "failed", "-1", "userdata script is not a string"},
      {R"({"script":5})", "failed", "-1", "userdata script is not a string"},
      {R"({"script":{"a":"b"}})", "failed", "-1", "userdata script is not a string"},
      {R"({"script":["ZWNobw=="]})", "failed", "-1", "userdata script is not a string"},
      {R"({"script":false,"deployment_id":"A"})", "failed", "-1",
       "userdata script is not a string"},
      {R"({})", "skipped", "0", "no userdata configured"},
      {R"({"deployment_id":"A"})", "skipped", "0", "no userdata configured"},
      {R"({"script":""})", "skipped", "0", "no userdata configured"},
      {R"({"script":"YQ"})", "failed", "-1",
       "failed to decode userdata: illegal base64 data at input byte 0"},
      {R"({"script":"ZWNobyBo-_8="})", "failed", "-1",
       "failed to decode userdata: illegal base64 data at input byte 8"},
      // Positions count in the text with its white space gone.
      {R"({"script":"  ZWNo\nbyBo\u00a0aQ"})", "failed", "-1",
       "failed to decode userdata: illegal base64 data at input byte 8"},
  };
  int seen = 0;
  // The hook is registered once, on the handler that T() keeps for the whole test, so its count
  // runs on over all the cases.
  T().RegisterUserdataPostExecutionHook([&](const UserdataExecution& e, const UserdataResult& r) {
    ++seen;
    EXPECT_EQ(e.Script, "");
    EXPECT_EQ(e.ScriptPath, "");
    EXPECT_EQ(e.DeploymentID, "") << "a refused payload is paired with an empty execution";
    EXPECT_FALSE(r.Executed);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const host_link::Envelope report = Handle(c.payload);
    EXPECT_EQ(report.Action, "vm_userdata_complete");
    EXPECT_EQ(report.Message, c.status);
    EXPECT_EQ(Field(report, "status"), c.status);
    EXPECT_EQ(Field(report, "exit_code"), c.exitCode);
    EXPECT_EQ(Field(report, "output"), c.output);
  }
  EXPECT_EQ(seen, static_cast<int>(std::size(cases))) << "every result passes the post hooks";
  EXPECT_FALSE(SentinelExists());
  // The log's parent folder is checked, not just the file: a refusal must not even create the
  // path.
  EXPECT_FALSE(std::filesystem::exists(dir / "log")) << "nothing ran, so no log";
  EXPECT_EQ(log.Unstamped().find("Executing"), std::string::npos);
}

TEST_F(UserdataIntake, WrappedAndIndentedBase64DecodesAsOneLine) {
  // The script is 106 bytes, which makes 144 base64 characters: one line of 76 and one of 68.
  const std::string script = "echo " + std::string(100, 'x') + "\n";
  std::string wrapped;
  const std::string encoded = Base64(script);
  for (size_t i = 0; i < encoded.size(); i += 76) {
    // The doubled backslashes put the escapes \r\n into the JSON text, where a raw line break
    // would be illegal. The parser turns them into the real line end that the decoder has to drop.
    wrapped += "    " + encoded.substr(i, 76) + "\\r\\n";
  }
  const host_link::Envelope report = Handle(R"({"script":")" + wrapped + "\"}");
  EXPECT_EQ(Field(report, "status"), "success");
  EXPECT_EQ(Field(report, "output"), std::string(100, 'x') + "\n");
}

TEST_F(UserdataIntake, WhiteSpaceOnlyScriptRunsAsAnEmptyScript) {
  // The script is not empty as JSON text, so it is not skipped like "" in the table above. It
  // decodes to nothing and runs.
  const host_link::Envelope report = Handle(R"({"script":" \n\t "})");
  EXPECT_EQ(Field(report, "status"), "success");
  EXPECT_EQ(Field(report, "exit_code"), "0");
  EXPECT_EQ(Field(report, "output"), "");
  EXPECT_EQ(Sentinel().substr(0, 1), "\n") << "written, with an empty first line";
}

TEST_F(UserdataIntake, NonTextDeploymentIdCountsAsNone) {
  std::filesystem::create_directories(dir / "db/kivo");
  // The sentinel names 42 so that a number turned into text would match it. The skip message then
  // would be the one for the same deployment, not the one for this VM.
  WriteFile(config.userdataSentinelPath, "42\n");
  const host_link::Envelope report =
      Handle(R"({"script":")" + Base64("echo ran") + R"(","deployment_id":42})");
  EXPECT_EQ(Field(report, "status"), "skipped");
  EXPECT_EQ(Field(report, "output"),
            "skip userdata execution: userdata already completed on this VM");
}

// Two messages of one deployment, dispatched as the reader does: both handler tasks start at
// once, the run lock makes the second wait, and the sentinel that the first wrote skips it.
TEST_F(UserdataIntake, SecondMessageOfTheSameDeploymentWaitsAndIsSkipped) {
  // The sleep keeps the first run going while the second message arrives.
  const std::string payload =
      R"({"script":")" + Base64("sleep 0.3; echo first") + R"(","deployment_id":"dep-1"})";
  Agent().onMessageReceived(
      host_link::KivoEngineMessage{"vm_userdata", boost::json::parse(payload)});
  Agent().onMessageReceived(
      host_link::KivoEngineMessage{"vm_userdata", boost::json::parse(payload)});
  // The handlers work on their own tasks, so the reports are complete only after this wait.
  Agent().WaitForHandlers();
  const auto sent = channel->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Field(sent[0], "status"), "success");
  EXPECT_EQ(Field(sent[0], "output"), "first\n");
  EXPECT_EQ(Field(sent[1], "status"), "skipped");
  EXPECT_EQ(Field(sent[1], "exit_code"), "0");
  EXPECT_EQ(Field(sent[1], "output"),
            "skip userdata execution: userdata already completed for this deployment");
  const std::string agentLog = log.Unstamped();
  // The success above proves one run. Equal first and last positions rule out a second.
  EXPECT_EQ(agentLog.find("Executing userdata script"), agentLog.rfind("Executing userdata script"))
      << "only one run: " << agentLog;
}

// The agent stops while one message runs and two wait for their turn: the one in hand is
// finished before the stop returns; the waiting ones start nothing (no script file, no log
// section, no report), even when the stop's wait ends in the gap between two messages.
TEST_F(UserdataIntake, MessagesWaitingWhenTheAgentStopsStartNothing) {
  const std::string started = dir / "started";
  const auto message = [&](const std::string& script, const std::string& id) {
    Agent().onMessageReceived(host_link::KivoEngineMessage{
        "vm_userdata", boost::json::parse(R"({"script":")" + Base64(script) +
                                          R"(","deployment_id":")" + id + R"("})")});
  };
  // The sleep far outlasts the test, so only the cancellation can end this script. The line end
  // that echo writes is what AwaitFile looks for.
  message("echo > " + started + "; sleep 20", "A");
  message("echo B", "B");
  message("echo C", "C");
  // Without this wait the stop could come before A has started, and there would be no message in
  // hand to finish.
  AwaitFile(started);
  stop.Cancel();
  Agent().StopUserdata(config.userdataStopWait);
  // Counted before WaitForHandlers, so the report must have been sent by the time StopUserdata
  // returned.
  EXPECT_EQ(channel->Sent().size(), 1u) << "the message in hand has been reported";
  // A run cut short by the stop still writes its sentinel, although its status is "failed".
  EXPECT_EQ(Sentinel().substr(0, 2), "A\n");
  // B and C must have ended before the second count, or a late report from them would be missed.
  Agent().WaitForHandlers();
  const auto sent = channel->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field(sent[0], "status"), "failed");
  const std::string agentLog = log.Unstamped();
  EXPECT_EQ(agentLog.find("Executing userdata script"), agentLog.rfind("Executing userdata script"))
      << agentLog;
  const std::string userdataLog = LogFileText();
  EXPECT_EQ(userdataLog.find("userdata started"), userdataLog.rfind("userdata started"))
      << userdataLog;
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
