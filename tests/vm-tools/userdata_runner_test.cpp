/*
 * Runs small shell scripts through the fixture's Run and checks the status, exit code and output
 * that each one reports. The tests also look at what a run leaves behind: the sentinel, the log
 * lines, the script file and live processes. Limits come from the KIVO_USERDATA_TIMEOUT variable
 * and from the grace and stop-wait fields of config, set before the Run they are to affect. A test
 * that has to act during a run starts it on a second thread, waits for a sign from the script or a
 * hook, and joins the thread before reading its report.
 */
#include <unistd.h>

#include <atomic>
#include <regex>

#include "common/format.h"
#include "support/scoped_limit.h"
#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

using UserdataRunner = UserdataTest;

TEST_F(UserdataRunner, StatusFollowsHowTheScriptEnded) {
  struct Case {
    std::string script;
    std::string status;
    std::string exitCode;
    std::string output;
  };
  // An exit code of -1 marks a script that did not exit by itself, because a signal killed it or
  // because nothing started; a real 255 stays 255. The /bin/false case shows that the interpreter
  // line is obeyed: false ignores the script and exits with 1. Bytes that are not valid UTF-8 are
  // expected back unchanged.
  const Case cases[] = {
      {"echo hello", "success", "0", "hello\n"},
      // With the userdata log open the two streams come through two pipes: their relative
      // order is not kept, so each is checked on its own.
      {"echo err >&2; exit 3", "failed", "3", "err\n"},
      {"exit 255", "failed", "255", ""},
      {"echo going; kill -KILL $$", "failed", "-1", "going\n"},
      {"printf '\\xff\\xfe<ok>&'", "success", "0", "\xff\xfe<ok>&"},
      // An interpreter line naming a program that does not exist: nothing starts.
      {"#!/nonexistent/interpreter\necho never", "failed", "-1", ""},
      {"#!/bin/sh\necho \"$0\" | grep -c kivo-userdata-", "success", "0", "1\n"},
      {"#!/bin/false\necho never", "failed", "1", ""},
      // Anything before "#!" hands the script to bash, which runs the rest.
      {"\xef\xbb\xbf#!/bin/false\necho \"bash $BASH_VERSINFO\"", "success", "0", ""},
  };
  // The sentinel is unlinked before each case, because a run without a deployment id is skipped as
  // soon as one exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ::unlink(config.userdataSentinelPath.c_str());
    const host_link::Envelope report = Run(c.script);
    EXPECT_EQ(Field(report, "status"), c.status);
    EXPECT_EQ(Field(report, "exit_code"), c.exitCode);
    // The table's empty output is not compared for this case. The text holds the bash version and
    // bash's complaint about the first line, so only "bash 5" is looked for.
    if (c.script.rfind("\xef\xbb\xbf", 0) == 0) {
      EXPECT_NE(Field(report, "output").find("bash 5"), std::string::npos)
          << Field(report, "output");
    } else {
      EXPECT_EQ(Field(report, "output"), c.output);
    }
    // This covers the missing interpreter too: the attempt counts as a run although no process
    // came of it.
    EXPECT_TRUE(SentinelExists()) << "every started run writes the sentinel";
  }
}

// A wait that took the stop for the end would report too early and lose "resumed". The subshell is
// forked before the stop, and $$ inside it still names the main shell, so its SIGCONT reaches the
// stopped leader after 0.3 s.
TEST_F(UserdataRunner, ScriptThatStopsAndIsContinuedRunsToItsEnd) {
  const host_link::Envelope report =
      Run("(sleep 0.3; kill -CONT $$) &\nkill -STOP $$\necho resumed\n");
  EXPECT_EQ(Field(report, "status"), "success");
  EXPECT_EQ(Field(report, "output"), "resumed\n");
}

TEST_F(UserdataRunner, ScriptSeesRootEnvironmentRootDirectoryAndEmptyInput) {
  // /proc/$$/environ shows the environment handed over at exec, without variables the shell adds
  // later, and sort makes its order predictable. The fifth field of /proc/$$/stat is the process
  // group.
  const host_link::Envelope report =
      Run("tr '\\0' '\\n' < /proc/$$/environ | sort\n"
          "pwd\n"
          "cat; echo \"stdin-bytes:$(wc -c)\"\n"
          "stat -c %a \"$0\"\n"
          "echo \"group:$(cut -d' ' -f5 /proc/$$/stat) self:$$\"\n");
  ASSERT_EQ(Field(report, "status"), "success") << Field(report, "output");
  // Needs a name of its own because std::smatch keeps iterators into the string it searched.
  const std::string output = Field(report, "output");
  const std::string environment =
      "HOME=/var/root\n"
      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"
      "SHELL=/bin/bash\n"
      "USER=root\n";
  EXPECT_EQ(output.substr(0, environment.size()), environment) << output;
  // cat would print any input between the "/" line and "stdin-bytes", so it is the unbroken match
  // that proves the input empty. The count alone could not, since cat has read everything before
  // wc starts. The 700 is the mode of the script file.
  EXPECT_NE(output.find("\n/\nstdin-bytes:0\n700\n"), std::string::npos) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("group:(\\d+) self:(\\d+)")));
  EXPECT_EQ(m[1], m[2]) << "the script leads a process group of its own";
}

TEST_F(UserdataRunner, TimeoutKillsTheWholeGroup) {
  ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", "700ms");
  const std::string pids = dir / "pids";
  const auto start = std::chrono::steady_clock::now();
  // The group holds the shell, a subshell with its own sleep, and the sleep 40 that $! names. The
  // final wait keeps the leader alive until the time-out, so all of them must be killed.
  const host_link::Envelope report = Run(
      "echo before\n(sleep 30; echo late) &\nsleep 40 &\necho \"$$ $!\" > " + pids + "\nwait\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Field(report, "status"), "timeout");
  EXPECT_EQ(Field(report, "exit_code"), "-1");
  EXPECT_EQ(Field(report, "output"), "before\n");
  EXPECT_GE(took, 700ms);
  // Far below the 30 s and 40 s sleeps, so the run cannot have waited for either to end.
  EXPECT_LT(took, 5s);
  // Starting from 0 matters: reading from an empty file leaves the variables as they are, and the
  // ASSERT_GT checks then stop the test before 0 is used as a process id.
  pid_t leader = 0;
  pid_t background = 0;
  std::istringstream(ReadFile(pids)) >> leader >> background;
  ASSERT_GT(leader, 0);
  ASSERT_GT(background, 0);
  // Killed processes can stay visible until they are reaped, so the group gets up to 1 s to
  // vanish. The result is not tested here; the checks below show which part failed.
  Eventually([&] { return LiveGroupMembers(leader).empty(); }, 1s, 10ms);
  EXPECT_TRUE(ProcessGone(leader));
  EXPECT_TRUE(ProcessGone(background));
  EXPECT_TRUE(LiveGroupMembers(leader).empty()) << "no process of the group is left";

  EXPECT_NE(log.Unstamped().find("Executing userdata script " + (dir / "tmp/kivo-userdata-")),
            std::string::npos);
  EXPECT_NE(log.Unstamped().find(".sh with timeout 700ms\n"), std::string::npos);
  // In the userdata log the script's own output comes first, then a blank line, then the finish
  // line.
  EXPECT_NE(LogFileText().find("before\n\n[kivo-vm-tools] userdata finished with status "
                               "\"timeout\" (exit code -1) at "),
            std::string::npos);
  // The first line of the sentinel is the deployment id, empty for this run; a time-out writes it
  // like any other end.
  EXPECT_EQ(Sentinel().substr(0, 1), "\n");
}

TEST_F(UserdataRunner, TimeoutDuringTheGraceKillsWhatHoldsTheOutput) {
  ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", "1s");
  config.userdataOutputGrace = 5s;
  const std::string pids = dir / "pids";
  const auto start = std::chrono::steady_clock::now();
  host_link::Envelope report;
  // The shell exits at once, but sleep 30 has inherited its output and holds it open, which starts
  // the 5 s grace. The time-out counts from the start of the run, so it falls inside that grace.
  // The run's thread writes report, which is therefore read only after the join.
  std::thread run([&] { report = Run("sleep 30 &\necho \"$$ $!\" > " + pids + "\necho done\n"); });
  pid_t leader = 0;
  pid_t background = 0;
  std::istringstream(AwaitFile(pids)) >> leader >> background;
  // The leader has exited, but stays unreaped while a kill may still name its group: until
  // then no other process can have taken the group's id.
  std::this_thread::sleep_for(100ms);
  // A zombie keeps its /proc entry, so the entry shows that the exit status has not been
  // collected. The 100 ms let the shell exit while staying well before the 1 s time-out.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(leader)))
      << "the leader was reaped before the time-out's group kill";
  run.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Field(report, "status"), "timeout");
  EXPECT_EQ(Field(report, "output"), "done\n");
  EXPECT_GE(took, 1s);
  // The bound lies below the 5 s grace: a run that sat the grace out would fail here.
  EXPECT_LT(took, 4s) << "the time-out ended the grace early";
  ASSERT_GT(background, 0);
  Eventually([&] { return ProcessGone(background); }, 1s, 10ms);
  EXPECT_TRUE(ProcessGone(background));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader))) << "reaped at the end";
}

TEST_F(UserdataRunner, OutputHeldOpenAfterExitEndsTheRunAfterTheGrace) {
  config.userdataOutputGrace = 600ms;
  const std::string pids = dir / "pids";
  const auto start = std::chrono::steady_clock::now();
  // No time-out is set, so only the grace can end this run. The script exits with 0, yet the
  // report says failed with -1, because its output never closed.
  const host_link::Envelope report =
      Run("sleep 30 &\necho \"$!\" > " + pids + "\necho done\nexit 0\n");
  const auto took = std::chrono::steady_clock::now() - start;
  pid_t background = 0;
  std::istringstream(ReadFile(pids)) >> background;
  // With 0, kill would signal the test's own process group.
  if (background > 0) {
    ::kill(background, SIGKILL);
  }
  EXPECT_EQ(Field(report, "status"), "failed");
  EXPECT_EQ(Field(report, "exit_code"), "-1");
  EXPECT_EQ(Field(report, "output"), "done\n");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);

  // The same script with the background's output sent elsewhere ends at once.
  ::unlink(config.userdataSentinelPath.c_str());
  const auto again = std::chrono::steady_clock::now();
  // The background sleep no longer holds the script's output, which closes when the shell exits.
  // The 500 ms bound below is shorter than the 600 ms grace, so passing it shows that no grace was
  // waited for.
  const host_link::Envelope quiet =
      Run("sleep 30 >/dev/null 2>&1 &\necho \"$!\" > " + pids + "\necho done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
  std::istringstream(ReadFile(pids)) >> background;
  ::kill(background, SIGKILL);
  EXPECT_EQ(Field(quiet, "status"), "success");
}

TEST_F(UserdataRunner, ProcessContextCancellationKillsTheScript) {
  const std::string pids = dir / "pids";
  host_link::Envelope report;
  std::thread run([&] { report = Run("sleep 20 &\necho \"$$ $!\" > " + pids + "\nwait\n"); });
  // Waiting for the file makes sure that the script is running when the stop comes; an earlier
  // Cancel would test a run that never started.
  const std::string announced = AwaitFile(pids);
  const auto start = std::chrono::steady_clock::now();
  stop.Cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Field(report, "status"), "failed");
  EXPECT_EQ(Field(report, "exit_code"), "-1");
  pid_t leader = 0;
  pid_t background = 0;
  std::istringstream(announced) >> leader >> background;
  ASSERT_GT(background, 0);
  Eventually([&] { return ProcessGone(background); }, 1s, 10ms);
  EXPECT_TRUE(ProcessGone(background));
  // Once the agent is stopping nothing new starts.
  ::unlink(config.userdataSentinelPath.c_str());
  // The missing file is the real proof, since "failed" alone would also fit a script that was
  // started and then killed.
  const host_link::Envelope late = Run("touch " + (dir / "started"));
  EXPECT_EQ(Field(late, "status"), "failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

// A process outside the script's group holds its output, so the group kill of the stop leaves
// it running and only the grace ends the wait. Stopping, the grace ends within the stop wait,
// and the run is finished before the agent would exit: report, finish line, sentinel, no
// script file. The time-out that passes during that grace does not make the stop a time-out.
TEST_F(UserdataRunner, StoppingAgentFinishesTheRunWithinItsStopWait) {
  ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", "1s");
  config.userdataOutputGrace = 60s;
  // While stopping, the output gets half of this, 1.5 s, instead of the configured 60 s. The 1 s
  // time-out therefore passes within that grace.
  config.userdataStopWait = 3s;
  const std::string pids = dir / "pids";
  host_link::Envelope report;
  // A background job of a non-interactive shell does not lead a group, so setsid execs sleep
  // without forking and $! stays the pid of the holder.
  std::thread run(
      [&] { report = Run("setsid sleep 30 &\necho \"$!\" > " + pids + "\nsleep 30\n", "A"); });
  pid_t holder = 0;
  std::istringstream(AwaitFile(pids)) >> holder;
  // Its pid is known as soon as the shell forks it, but it leaves the script's group only once
  // setsid has run: stopped before, the group kill would end it too. (No ASSERT before the join
  // below: returning with the run's thread unjoined would end the whole test binary.)
  EXPECT_TRUE(holder > 0 && Eventually([&] { return ::getsid(holder) == holder; }, 5s, 10ms))
      << "the holder left the script's group";
  const auto start = std::chrono::steady_clock::now();
  stop.Cancel();
  T().StopUserdata(config.userdataStopWait);
  const auto took = std::chrono::steady_clock::now() - start;
  // Counted before the join, because after it the report would be there however late the run had
  // finished.
  const size_t reports = channel->Sent().size();
  run.join();
  if (holder > 0) {
    ::kill(holder, SIGKILL);
  }
  EXPECT_EQ(reports, 1u) << "the run was finished before the stop wait ran out";
  // Half of 3 s is 1.5 s; the bound leaves 100 ms of slack.
  EXPECT_GE(took, 1400ms) << "the output still gets half the stop wait";
  EXPECT_LT(took, 3s);
  EXPECT_EQ(Field(report, "status"), "failed") << "stopped before the time-out expired";
  EXPECT_EQ(Field(report, "exit_code"), "-1");
  EXPECT_EQ(Sentinel().substr(0, 2), "A\n");
  EXPECT_NE(LogFileText().find("\n[kivo-vm-tools] userdata finished with status \"failed\""),
            std::string::npos)
      << LogFileText();
}

// A run that cannot finish in time (here a post-execution hook that takes longer than the stop
// wait) still leaves no script file behind when the agent exits.
TEST_F(UserdataRunner, StoppingAgentRemovesTheScriptOfARunThatDoesNotFinish) {
  config.userdataStopWait = 200ms;
  std::atomic<bool> inHook{false};
  std::string scriptPath;
  // The path is stored before the atomic flag is set, so the test may read it once it has seen the
  // flag. The 1 s sleep outlasts the 200 ms stop wait and keeps the run unfinished when
  // StopUserdata gives up.
  T().RegisterUserdataPostExecutionHook([&](const UserdataExecution& e, const UserdataResult&) {
    scriptPath = e.ScriptPath;
    inHook = true;
    std::this_thread::sleep_for(1s);
  });
  std::thread run([&] { Run("echo secret"); });
  Eventually([&] { return inHook.load(); }, 5s, 10ms);
  ASSERT_TRUE(inHook);
  stop.Cancel();
  T().StopUserdata(config.userdataStopWait);
  // Checked while the hook is still asleep, so the run itself cannot have removed the file yet.
  EXPECT_FALSE(std::filesystem::exists(scriptPath)) << "left for the process's exit";
  EXPECT_NE(log.Unstamped().find("Userdata run did not finish in time; removed its script " +
                                 scriptPath + "\n"),
            std::string::npos)
      << log.Unstamped();
  // The hook refers to local variables of this test, so the run has to end before they go.
  run.join();
}

TEST_F(UserdataRunner, TimeoutSettingIsReadAtEveryRun) {
  struct Case {
    const char* value;
    std::string line;
    bool warned;
  };
  // A value without a unit, a zero, a negative or a leading space is refused with a warning, and
  // the script runs without a limit. Unset and empty mean no limit and bring no warning. Accepted
  // values are logged in normal form, so 90s reads 1m30s.
  const Case cases[] = {
      {nullptr, "(no timeout)\n", false},
      {"", "(no timeout)\n", false},
      {"30", "(no timeout)\n", true},
      {"0", "(no timeout)\n", true},
      {"-5m", "(no timeout)\n", true},
      {" 1s", "(no timeout)\n", true},
      {"1h30m", "with timeout 1h30m0s\n", false},
      {"90s", "with timeout 1m30s\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // A fresh capture for each case, so that a line from an earlier run cannot satisfy the search.
    LogCapture lines;
    ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", c.value);
    ::unlink(config.userdataSentinelPath.c_str());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Field(Run("true"), "status"), "success");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a long time-out does not delay";
    const std::string text = lines.Unstamped();
    EXPECT_NE(text.find(".sh " + c.line), std::string::npos) << text;
    const std::string warning = "Invalid KIVO_USERDATA_TIMEOUT " +
                                vmcommon::Quote(c.value == nullptr ? "" : c.value) +
                                "; running without a timeout\n";
    // Comparing the two booleans checks both ways: the warning must appear where expected and be
    // absent elsewhere.
    EXPECT_EQ(text.find(warning) != std::string::npos, c.warned) << text;
  }
}

TEST_F(UserdataRunner, ScriptFileThatCannotBeCreatedOrWritten) {
  {
    ScopedEnv tmp("TMPDIR", (dir / "missing").c_str());
    const host_link::Envelope report = Run("echo hi", "A");
    EXPECT_EQ(Field(report, "status"), "failed");
    EXPECT_EQ(Field(report, "exit_code"), "-1");
    EXPECT_TRUE(std::regex_match(
        Field(report, "output"),
        std::regex("failed to write userdata script: open " + dir.Path() +
                   "/missing/kivo-userdata-[0-9]+\\.sh: no such file or directory")))
        << Field(report, "output");
  }
  {
    // A file-size limit makes the write fail part-way, as a full disk would.
    const host_link::Envelope report = [&] {
      // The script is 105 bytes, so the write breaks off at 16. The lambda ends the limit with the
      // Run, before the checks below produce output of their own.
      const testkit::ScopedFileSizeLimit small(16);
      return Run("echo " + std::string(100, 'x'), "A");
    }();
    EXPECT_EQ(Field(report, "status"), "failed");
    EXPECT_TRUE(std::regex_match(Field(report, "output"),
                                 std::regex("failed to write userdata script: write " + dir.Path() +
                                            "/tmp/kivo-userdata-[0-9]+\\.sh: file too large")))
        << Field(report, "output");
  }
  // Neither attempt counts as a run, so deployment A is not marked as done.
  EXPECT_FALSE(SentinelExists());
  EXPECT_FALSE(std::filesystem::exists(config.userdataLogPath));
  EXPECT_EQ(log.Unstamped().find("Executing"), std::string::npos);
}

TEST_F(UserdataRunner, HooksSeeTheScriptFileAndCanVeto) {
  std::vector<std::string> calls;
  // Hooks run once the script file is complete: its mode is already 0700 and its content equals
  // the script. A returned error stops the run before anything executes.
  T().RegisterUserdataPreExecutionHook([&](const UserdataExecution& e) -> vmcommon::Result<void> {
    struct stat st {};
    EXPECT_EQ(::stat(e.ScriptPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(e.ScriptPath), e.Script);
    calls.push_back("pre:" + e.DeploymentID);
    if (e.DeploymentID == "veto") {
      // Two levels of wrapping: still a veto, and its whole text is the output.
      return vmcommon::Error::Wrap(
          "policy: " + ErrSkipUserdataExecution.Text(),
          vmcommon::Error::Wrap(ErrSkipUserdataExecution.Text(), ErrSkipUserdataExecution));
    }
    if (e.DeploymentID == "broken") {
      return vmcommon::Error("cannot reach policy server");
    }
    // A hook may register another without blocking; it applies from the next run.
    T().RegisterUserdataPreExecutionHook([&](const UserdataExecution&) -> vmcommon::Result<void> {
      calls.push_back("late");
      return vmcommon::Ok();
    });
    return vmcommon::Ok();
  });
  // Post hooks are called for skipped and failed runs too, as the list at the end shows.
  T().RegisterUserdataPostExecutionHook([&](const UserdataExecution& e, const UserdataResult& r) {
    EXPECT_TRUE(std::filesystem::exists(e.ScriptPath)) << "removed only after the post hooks";
    calls.push_back("post:" + std::string(StatusName(r.Status)));
  });

  host_link::Envelope veto = Run("echo no", "veto");
  EXPECT_EQ(Field(veto, "status"), "skipped");
  EXPECT_EQ(Field(veto, "exit_code"), "0");
  // The output is the text of the outermost error, without the texts it wraps.
  EXPECT_EQ(Field(veto, "output"), "policy: skip userdata execution");
  host_link::Envelope broken = Run("echo no", "broken");
  EXPECT_EQ(Field(broken, "status"), "failed");
  EXPECT_EQ(Field(broken, "output"), "pre-execution hook failed: cannot reach policy server");
  EXPECT_FALSE(SentinelExists()) << "vetoed runs leave the sentinel alone";
  EXPECT_FALSE(std::filesystem::exists(config.userdataLogPath)) << "nor touch the log";
  EXPECT_EQ(log.Unstamped().find("Executing"), std::string::npos);

  EXPECT_EQ(Field(Run("echo yes", "A"), "status"), "success");
  EXPECT_EQ(Field(Run("echo yes", "B"), "status"), "success");
  // "late" appears once: run A registers that hook too late for itself, and run B calls it while
  // registering another that no later run reaches.
  const std::vector<std::string> want = {"pre:veto",    "post:skipped", "pre:broken",
                                         "post:failed", "pre:A",        "post:success",
                                         "pre:B",       "late",         "post:success"};
  EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
