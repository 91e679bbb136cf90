// `kivo-vm-tools status` against record files: exit statuses, --json, waiting, time-outs, and
// records that no live daemon keeps. This test program stands for the daemon: a record with its
// own pid is a live one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "cli/exit_status.h"
#include "status/record_file.h"
#include "status/summary.h"
#include "status_command/command.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "utils/utc_time.h"

namespace vmtools::status_command {
namespace {

using namespace cli;  // the exit statuses
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using status::Record;
using status::WriteJSON;
using testkit::ReadFile;
using testkit::TempDir;
using userdata::RunState;
using userdata::UserdataStatus;

// A pid that no process has: a child that has ended and been reaped.
pid_t deadPid() {
  // The waitpid matters: an ended child keeps its pid as a zombie until its parent reaps it, so
  // without it the pid would still exist.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Carries this process's pid, so the command takes the record for a live daemon's. Status and exit
// code stay empty by default, as for a script that has not ended.
Record live(RunState userdata, std::optional<UserdataStatus> status = std::nullopt,
            std::optional<int64_t> exitCode = std::nullopt) {
  Record r;
  r.Agent = {"4.0.0-test", "daemon", ::getpid(), utils::FormatUtcTime(std::time(nullptr)), ""};
  r.Userdata.State = userdata;
  r.Userdata.Status = status;
  r.Userdata.ExitCode = exitCode;
  return r;
}

class StatusCommand : public ::testing::Test {
 protected:
  StatusCommand() {
    settings.path = dir / "run/kivo/status.json";
    // These files take the command's output. They are not opened with O_APPEND, so a test that
    // empties one with ftruncate must also seek back to 0; otherwise the next write lands at the
    // old offset, behind a run of NUL bytes.
    settings.out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    settings.err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Short, so that a waiting command sees a new record soon after Keep: 300ms spans about 15
    // looks.
    settings.poll = 20ms;
  }
  ~StatusCommand() override {
    ::close(settings.out);
    ::close(settings.err);
  }

  // Stores a record for the command to find. A failed ASSERT leaves only Keep, not the calling
  // test, which goes on with the failure noted.
  void Keep(const Record& record) {
    auto written = status::WriteRecordFile(settings.path, WriteJSON(record));
    ASSERT_TRUE(written) << written.error().Text();
  }
  int Run(const std::vector<std::string>& args) { return runStatus(args, settings); }
  std::string Out() const { return ReadFile(dir / "out"); }
  std::string Err() const { return ReadFile(dir / "err"); }

  TempDir dir;
  commandSettings settings;
};

TEST_F(StatusCommand, ExitStatusFollowsTheUserdataOutcome) {
  struct Case {
    const char* name;
    Record record;
    int want;
  };
  const Case cases[] = {
      {"waiting", live(RunState::Waiting), ExitWaiting},
      {"running", live(RunState::Running), ExitWaiting},
      {"success", live(RunState::Finished, UserdataStatus::Success, 0), ExitDone},
      {"skipped", live(RunState::Skipped, UserdataStatus::Skipped, 0), ExitDone},
      {"failed", live(RunState::Finished, UserdataStatus::Failed, 3), ExitFailed},
      {"timeout", live(RunState::Finished, UserdataStatus::Timeout, -1), ExitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keep(c.record);
    EXPECT_EQ(Run({}), c.want);
    EXPECT_EQ(Run({"--json"}), c.want);
  }
  // Nothing empties stderr between the cases, so one check covers all the runs above.
  EXPECT_EQ(Err(), "");
}

TEST_F(StatusCommand, JsonIsTheRecordItselfAndTheSummaryIsForPeople) {
  const Record record = live(RunState::Finished, UserdataStatus::Success, 0);
  Keep(record);
  ASSERT_EQ(Run({"--json"}), ExitDone);
  EXPECT_EQ(Out(), WriteJSON(record));
  ::ftruncate(settings.out, 0);
  ::lseek(settings.out, 0, SEEK_SET);
  ASSERT_EQ(Run({}), ExitDone);
  EXPECT_EQ(Out().rfind("kivo-vm-tools 4.0.0-test (daemon), pid " + std::to_string(::getpid()), 0),
            0u)
      << Out();
  EXPECT_NE(Out().find("\nuserdata      success (exit code 0)\n"), std::string::npos) << Out();
}

// A record that no live daemon keeps counts as no daemon, with --json too.
TEST_F(StatusCommand, NoRecordOrAStaleOneMeansNoDaemon) {
  // Both records tell of success, so a command that skipped the check of the process would answer
  // ExitDone instead of ExitNoDaemon.
  Record dead = live(RunState::Finished, UserdataStatus::Success, 0);
  dead.Agent.Pid = deadPid();
  Record other = live(RunState::Finished, UserdataStatus::Success, 0);
  other.Agent.Pid = ::getppid();  // alive, but another program
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string why;
  };
  // The last two name no process at all: a record without a pid reads as pid 0, and a text that is
  // not JSON is reported with the parser's complaint.
  const Case cases[] = {
      {"no record", std::nullopt,
       "no daemon is running (no status record at " + settings.path + ")"},
      {"dead pid", WriteJSON(dead),
       "no daemon is running: the status record at " + settings.path + " was left by process " +
           std::to_string(dead.Agent.Pid) + ", which is no longer kivo-vm-tools"},
      {"another program", WriteJSON(other),
       "was left by process " + std::to_string(other.Agent.Pid) + ", which is no longer"},
      {"no pid", R"({"userdata":{"state":"finished","status":"success"}})",
       "was left by process 0"},
      {"not a record", "garbage", ": not a status record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings.path);
    if (c.text) {
      dir.Write("run/kivo/status.json", *c.text);
    }
    for (const auto& args : {std::vector<std::string>{}, {"--json"}}) {
      ::ftruncate(settings.err, 0);
      ::lseek(settings.err, 0, SEEK_SET);
      EXPECT_EQ(Run(args), ExitNoDaemon);
      EXPECT_NE(Err().find(c.why), std::string::npos) << Err();
      EXPECT_EQ(Err().rfind("kivo-vm-tools status: ", 0), 0u) << Err();
    }
  }
  // A stale record is not printed in either form, so a script reading --json gets nothing from a
  // dead daemon.
  EXPECT_EQ(Out(), "");
}

// --wait returns as soon as the record tells the outcome, having said once that it waits.
TEST_F(StatusCommand, WaitReturnsWhenTheScriptHasFinished) {
  struct Case {
    const char* name;
    Record outcome;
    int want;
  };
  const Case cases[] = {{"success", live(RunState::Finished, UserdataStatus::Success, 0), ExitDone},
                        {"failed", live(RunState::Finished, UserdataStatus::Failed, 1), ExitFailed},
                        {"skipped", live(RunState::Skipped, UserdataStatus::Skipped, 0), ExitDone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::ftruncate(settings.err, 0);
    ::lseek(settings.err, 0, SEEK_SET);
    // Replaces the outcome of the case before, which would end the wait at once. With no record at
    // all, the waiting line would also speak of the missing daemon and fail the exact match below.
    Keep(live(RunState::Running));
    const auto start = Clock::now();
    // launch::async forces a thread of its own; a deferred call would not start before get, and
    // wait_for would not report ready.
    auto waiting = std::async(std::launch::async, [&] { return Run({"--wait"}); });
    std::this_thread::sleep_for(300ms);
    Keep(c.outcome);
    const auto told = Clock::now();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const auto returned = Clock::now();
    EXPECT_EQ(waiting.get(), c.want);
    EXPECT_GE(returned - start, 300ms);
    EXPECT_LT(returned - told, 5s);
    // An exact match: the repeated looks during the 300ms must not repeat the line.
    EXPECT_EQ(Err(), "kivo-vm-tools status: waiting for the userdata script to finish\n");
  }
}

TEST_F(StatusCommand, WaitForAnOutcomeKnownAlreadyDoesNotWait) {
  Keep(live(RunState::Finished, UserdataStatus::Failed, 2));
  // The first look finds the outcome, so no waiting line is printed.
  EXPECT_EQ(Run({"--wait"}), ExitFailed);
  EXPECT_EQ(Err(), "");
}

TEST_F(StatusCommand, TimeoutEndsTheWait) {
  Keep(live(RunState::Waiting));
  const auto start = Clock::now();
  // Running out of time has no exit status of its own: status and summary are those of the last
  // record, here still waiting.
  EXPECT_EQ(Run({"--wait", "--timeout", "300ms"}), ExitWaiting);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Err(),
            "kivo-vm-tools status: waiting for the userdata script to finish (at most "
            "300ms)\n");
  EXPECT_NE(Out().find("\nuserdata      waiting"), std::string::npos) << Out();

  // A time-out of zero looks once.
  ::ftruncate(settings.err, 0);
  ::lseek(settings.err, 0, SEEK_SET);
  // Zero may stand without a unit, unlike the bare 5 that WrongCommandLines expects to be refused.
  // As nothing is waited for, no waiting line appears.
  EXPECT_EQ(Run({"--wait", "--timeout=0"}), ExitWaiting);
  EXPECT_EQ(Err(), "");
}

// At boot the command may run before the daemon: --wait waits for the daemon as well.
TEST_F(StatusCommand, WaitOutlastsADaemonNotStartedYet) {
  auto waiting = std::async(std::launch::async, [&] {
    return Run({"--wait", "--timeout", "10s"});
  });
  std::this_thread::sleep_for(200ms);
  // A daemon that appears without an outcome must not end the wait; the skipped record below does.
  Keep(live(RunState::Waiting));
  std::this_thread::sleep_for(200ms);
  Keep(live(RunState::Skipped, UserdataStatus::Skipped, 0));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ExitDone);
  // The text is that of the first look, when there was no record; the daemon's arrival adds no
  // second line.
  EXPECT_EQ(Err(),
            "kivo-vm-tools status: waiting for the userdata script to finish (at most 10s); no "
            "daemon is running (no status record at " +
                settings.path + ")\n");
}

TEST_F(StatusCommand, NoDaemonWhenTheTimeoutRunsOut) {
  // With no record at the end either, the result is the same as without --wait. The newline before
  // the searched text shows that the reason follows the waiting line.
  EXPECT_EQ(Run({"--wait", "--timeout", "100ms"}), ExitNoDaemon);
  EXPECT_NE(Err().find("\nkivo-vm-tools status: no daemon is running (no status record at "),
            std::string::npos)
      << Err();
}

TEST_F(StatusCommand, WrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--jsn"}, "unknown argument \"--jsn\""},
      {{"wait"}, "unknown argument \"wait\""},
      {{"--timeout", "5s"}, "--timeout bounds --wait, which is missing"},
      {{"--wait", "--timeout"}, "--timeout needs a duration"},
      {{"--wait", "--timeout", "5"}, "--timeout: time: missing unit in duration \"5\""},
      {{"--wait", "--timeout", "-1s"}, "--timeout: \"-1s\" is negative"},
  };
  // A record of success is in place, so a command that overlooked the bad argument would return
  // ExitDone and fail the check.
  Keep(live(RunState::Finished, UserdataStatus::Success, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ::ftruncate(settings.err, 0);
    ::lseek(settings.err, 0, SEEK_SET);
    EXPECT_EQ(Run(c.args), ExitUsage);
    EXPECT_EQ(Err().rfind("kivo-vm-tools status: " + c.error + "\nusage: kivo-vm-tools status ", 0),
              0u)
        << Err();
  }
  // Usage after an error goes to stderr and leaves stdout empty; asked for with --help, it goes to
  // stdout and counts as success.
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Run({"--help"}), ExitDone);
  EXPECT_EQ(Out().rfind("usage: kivo-vm-tools status [--json] [--wait [--timeout DURATION]]\n", 0),
            0u);
}

}  // namespace
}  // namespace vmtools::status_command
