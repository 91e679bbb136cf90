// A machine that lets the agent down, end to end: the real daemon in its namespaces runs
// userdata with a full userdata log, a read-only temporary directory and a sentinel folder that
// cannot be made; runs commands that hang or die by a signal; and is stopped while a script runs.
// Every vm_userdata gets exactly one report, and a deployment whose script was started is never
// run again.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "common/unique_fd.h"
#include "faults.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace faults;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testkit::Eventually;
using testkit::HostMessage;
using testkit::ProcessGone;
using testkit::RepartitionFailure;
using testkit::RepartitionSuccess;
using testkit::Unstamped;
using testkit::UserdataMessage;
using testkit::UserdataReport;

const std::string stamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)";

// The "response" member of the next vm_userdata_complete, decoded.
struct Report {
  std::string status;
  std::string exitCode;
  std::string output;
};

std::optional<Report> nextReport(e2e::AgentRun& run) {
  const auto envelope = run.Host().Next(20s);
  if (!envelope || envelope->Action != "vm_userdata_complete") {
    ADD_FAILURE() << "the next envelope is not a userdata report: "
                  << (envelope ? envelope->Raw : std::string("none"));
    return std::nullopt;
  }
  const auto& response = envelope->Value.at("response").as_object();
  return Report{std::string(response.at("status").as_string()),
                std::string(response.at("exit_code").as_string()),
                std::string(response.at("output").as_string())};
}

// Runs a shell command inside the agent's namespaces and expects it to succeed.
void inside(const e2e::AgentRun& run, const std::string& command) {
  const auto result = run.RunInside({"sh", "-c", command});
  ASSERT_EQ(result.ExitCode, 0) << command << ": " << result.Stderr;
}

// ---- A userdata run on a broken machine.

struct BrokenMachineCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string breakIt;  // shell, inside the namespaces, before the userdata arrives
  std::string script;
  Report want;
  std::string wantLog;  // an extended regular expression
  bool sentinelWritten;
  std::string repair;  // shell, inside
  std::function<void(e2e::AgentRun&)> check = {};
};

TEST(MachineFaults, UserdataOnABrokenMachine) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  const BrokenMachineCase cases[] = {
      {"the userdata log on a full file system",
       {},
       "mkdir -p /var/log/kivo && mount -t tmpfs -o size=4k kivo-full /var/log/kivo",
       "head -c 65536 /dev/zero | tr '\\0' x; echo; echo done >&2\nexit 0\n",
       {"failed", "-1", ".*"},
       "Userdata completed with status \"failed\" \\(exit code -1\\)\n",
       true,
       "umount /var/log/kivo",
       [](e2e::AgentRun& run) {
         const std::string log = run.ReadInside("/var/log/kivo/userdata.log");
         EXPECT_THAT(log, StartsWith("[kivo-vm-tools] userdata started at "));
         EXPECT_LE(log.size(), 4096u);
       }},
      {"a read-only temporary directory",
       {{"TMPDIR", "/Volumes/ro-tmp"}},
       "mkdir /Volumes/ro-tmp && mount -t tmpfs -o ro kivo-ro /Volumes/ro-tmp",
       "echo never\n",
       {"failed", "-1",
        "failed to write userdata script: open /Volumes/ro-tmp/kivo-userdata-[0-9]+\\.sh: "
        "read-only file system"},
       "",
       false,
       "mount -o remount,rw /Volumes/ro-tmp",
       [](e2e::AgentRun& run) {
         EXPECT_FALSE(fs::exists(run.Inside("/var/log/kivo/userdata.log")));
       }},
      {"a sentinel folder that cannot be made",
       {},
       "touch /var/db/kivo",
       "echo ran\n",
       {"success", "0", "ran\n"},
       "Failed to create sentinel directory: mkdir /var/db/kivo: not a directory\n",
       false,
       "rm /var/db/kivo",
       {}},
  };
  for (const BrokenMachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = daemonEnv;
    env.insert(c.env.begin(), c.env.end());
    e2e::AgentRun run({.Env = env});
    startDaemon(run);
    inside(run, c.breakIt);

    const logSince log(run);
    ASSERT_TRUE(run.Host().Send(UserdataMessage(c.script, "d1")));
    const auto first = nextReport(run);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.want.status);
    EXPECT_EQ(first->exitCode, c.want.exitCode);
    EXPECT_THAT(first->output, MatchesRegex(c.want.output));
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(std::regex_search(log.Text(), std::regex(c.wantLog, std::regex::extended)))
          << log.Text();
    }
    EXPECT_LE(log.Lines(), 6u) << log.Text();
    if (c.check) {
      c.check(run);
    }
    ASSERT_TRUE(running(run));

    // The same deployment again: skipped when the run was remembered, else tried once more.
    ASSERT_TRUE(run.Host().Send(UserdataMessage(c.script, "d1")));
    const auto second = nextReport(run);
    ASSERT_TRUE(second);
    if (c.sentinelWritten) {
      EXPECT_THAT(run.ReadInside("/var/db/kivo/userdata-done"),
                  MatchesRegex("d1\n" + stamp + "\n"));
      EXPECT_EQ(second->status, "skipped");
      EXPECT_EQ(second->output,
                "skip userdata execution: userdata already completed for this deployment");
    } else {
      EXPECT_EQ(second->status, c.want.status);
      EXPECT_EQ(second->exitCode, c.want.exitCode);
    }

    // Once the machine is mended, the next deployment runs and is remembered.
    inside(run, c.repair);
    ASSERT_TRUE(run.Host().Send(UserdataMessage("echo mended\n", "d2")));
    const auto mended = nextReport(run);
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->status, "success");
    EXPECT_EQ(mended->output, "mended\n");
    EXPECT_THAT(run.ReadInside("/var/db/kivo/userdata-done"), MatchesRegex("d2\n" + stamp + "\n"));
    EXPECT_FALSE(run.Host().Next(0s)) << "one report per vm_userdata";
    EXPECT_EQ(run.Stop(), 0);
  }
}

// ---- Commands that hang or die by a signal.

// A fake command that records its call like the fakes of tests/fakes and then does what its
// first argument begins with: "segv" and "kill" end it by that signal, "hang" sleeps for good;
// anything else succeeds.
void writeFake(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const std::string name = path.filename().string();
  std::ofstream(path) << "#!/bin/bash\n"
                      << "echo \"" << name << " $*\" >> \"$KIVO_FAKE_LOG_DIR/" << name
                      << ".calls\"\n"
                      << "case $1 in\n"
                      << "  segv*) kill -SEGV $$ ;;\n"
                      << "  kill*) kill -KILL $$ ;;\n"
                      << "  hang*) exec sleep 1000 ;;\n"
                      << "esac\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(MachineFaults, CommandsThatHangOrDieBySignal) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // A folder under /tmp, which the agent sees because it is on PATH and is the tools folder.
  const testkit::TempDir fakes;
  ASSERT_FALSE(fakes.Path().empty());
  writeFake(fakes / "bin/mount_virtiofs");
  writeFake(fakes / "tools/resize_partition.sh");
  std::map<std::string, std::string> env = daemonEnv;
  env["PATH"] = fakes / "bin:" + e2e::FakesBin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  env["KIVO_VM_TOOLS_DIR"] = fakes / "tools";
  e2e::AgentRun run({.Env = env});
  startDaemon(run);

  struct Case {
    std::string name;
    std::string message;
    std::string wantReply;   // the next envelope, exactly; none when empty
    std::string wantStdout;  // appears on standard output
    std::string wantLog;     // appears in the log, stamps left out
  };
  const Case cases[] = {
      {"a resize script that kills itself",
       HostMessage("vm_repartition", R"({"diskSizeGB":"kill"})"), RepartitionFailure,
       "repartition.sh - exitCode: -1\n output: \n stderr: \n err: signal: killed\n", ""},
      {"a resize script that crashes", HostMessage("vm_repartition", R"({"diskSizeGB":"segv"})"),
       RepartitionFailure,
       "repartition.sh - exitCode: -1\n output: \n stderr: \n err: signal: segmentation fault\n",
       ""},
      {"a userdata script that crashes",
       UserdataMessage("echo about to crash\nkill -SEGV $$\n", "d1"),
       UserdataReport("failed", "-1", "about to crash\\n"), "",
       "Userdata completed with status \"failed\" (exit code -1)\n"},
      {"mount commands that crash or are killed, and the share after them",
       HostMessage("vm_initialize", R"([{"tag":"segv","dest":"/Volumes/a"},)"
                                    R"({"tag":"kill","dest":"/Volumes/b"},)"
                                    R"({"tag":"ok","dest":"/Volumes/c"}])"),
       "", "",
       "Executed mount cmd: 'mount_virtiofs segv /Volumes/a'\n"
       "Exit Code: -1\nStdout: \nStderr: \n"
       "signal: segmentation fault\n"
       "Executed mount cmd: 'mount_virtiofs kill /Volumes/b'\n"
       "Exit Code: -1\nStdout: \nStderr: \n"
       "signal: killed\n"
       "Executed mount cmd: 'mount_virtiofs ok /Volumes/c'\n"
       "Exit Code: 0\nStdout: \nStderr: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logSince log(run);
    const size_t printed = run.Stdout().size();
    ASSERT_TRUE(run.Host().Send(c.message));
    if (!c.wantReply.empty()) {
      const auto reply = run.Host().Next(15s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Raw, c.wantReply);
    }
    if (!c.wantStdout.empty()) {
      EXPECT_TRUE(Eventually(
          [&] { return run.Stdout().substr(printed).find(c.wantStdout) != std::string::npos; },
          10s))
          << run.Stdout().substr(printed);
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(Eventually(
          [&] { return Unstamped(log.Text()).find(c.wantLog) != std::string::npos; }, 10s))
          << log.Text();
    }
    ASSERT_TRUE(running(run));
  }

  // Commands that never end hold up their own handler, and nothing else.
  ASSERT_TRUE(run.Host().Send(HostMessage("vm_repartition", R"({"diskSizeGB":"hang"})")));
  ASSERT_TRUE(
      run.Host().Send(HostMessage("vm_initialize", R"([{"tag":"hang","dest":"/Volumes/h"}])")));
  ASSERT_TRUE(Eventually(
      [&] {
        return run.FakeCalls("resize_partition.sh").find("hangg") != std::string::npos &&
               run.FakeCalls("mount_virtiofs").find("hang") != std::string::npos;
      },
      10s));
  ASSERT_TRUE(run.Host().Send(metadataMessage("eu-2")));
  EXPECT_TRUE(
      Eventually([&] { return metadataAnswer(run, "region") == R"({"value":"eu-2"})"; }, 10s));
  ASSERT_TRUE(run.Host().Send(UserdataMessage("echo still here\n", "d2")));
  const auto ran = run.Host().Next(15s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->Raw, UserdataReport("success", "0", "still here\\n"));
  ASSERT_TRUE(run.Host().Send(HostMessage("vm_repartition", R"({"diskSizeGB":"80"})")));
  const auto resized = run.Host().Next(15s);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->Raw, RepartitionSuccess);

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s) << "the hanging commands held it up";
}

// ---- Stopped while a script runs.

std::string readAt(int dir, const std::string& path) {
  const vmcommon::UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return {};
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.Get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST(MachineFaults, StopWhileAUserdataScriptRuns) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  const std::string script =
      "sleep 1000 &\n"
      "(sleep 1000; echo late) &\n"
      "echo \"$$ $!\" > /tmp/pids\n"
      "echo started\n"
      "wait\n";
  vmcommon::UniqueFd varDb;
  vmcommon::UniqueFd varLog;
  {
    e2e::AgentRun run({.Env = daemonEnv});
    startDaemon(run);
    ASSERT_TRUE(run.Host().Send(UserdataMessage(script, "d1")));
    ASSERT_TRUE(Eventually([&] { return !run.ReadInside("/tmp/pids").empty(); }, 10s));
    pid_t leader = 0;
    pid_t background = 0;
    std::istringstream(run.ReadInside("/tmp/pids")) >> leader >> background;
    ASSERT_GT(leader, 0);
    ASSERT_GT(background, 0);
    // Held open, these folders stay readable after the agent and its namespaces are gone.
    varDb.Reset(::open(run.Inside("/var/db").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    varLog.Reset(::open(run.Inside("/var/log").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(varDb && varLog);

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
    // Nothing of the script's process group outlives the agent.
    EXPECT_TRUE(Eventually([&] { return ProcessGone(leader) && ProcessGone(background); }, 5s));
    // The run ends as one in which the agent shut down, reported once.
    const auto stopped = nextReport(run);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, "failed");
    EXPECT_EQ(stopped->exitCode, "-1");
    EXPECT_EQ(stopped->output, "started\n");
    EXPECT_FALSE(run.Host().Next(0s)) << "one report per vm_userdata";
  }
  // The run was started, so it is remembered.
  const std::string sentinel = readAt(varDb.Get(), "kivo/userdata-done");
  EXPECT_THAT(sentinel, MatchesRegex("d1\n" + stamp + "\n"));
  EXPECT_THAT(readAt(varLog.Get(), "kivo/userdata.log"),
              MatchesRegex(R"(\[kivo-vm-tools\] userdata started at )" + stamp +
                           "\nstarted\n\n"
                           R"(\[kivo-vm-tools\] userdata finished with status "failed" \(exit )"
                           R"(code -1\) at )" +
                           stamp + "\n"));

  // The next boot finds the sentinel: the deployment does not run again.
  e2e::AgentRun next({.Env = daemonEnv});
  startDaemon(next);
  fs::create_directories(next.Inside("/var/db/kivo"));
  std::ofstream(next.Inside("/var/db/kivo/userdata-done"), std::ios::binary) << sentinel;
  ASSERT_TRUE(next.Host().Send(UserdataMessage(script, "d1")));
  const auto skipped = nextReport(next);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, "skipped");
  EXPECT_EQ(next.Stop(), 0);
}

}  // namespace
