// The serial devices held by one process at a time, and the logs that launchd hands over
// following newsyslog's rotation: the real binary, end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DeviceE2e, DaemonHoldsItsDeviceSoNoOtherUserCanOpenIt) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run;
  // The device nodes of a macOS guest are open to every user.
  ASSERT_EQ(::chmod(run.Host().SlavePath().c_str(), 0666), 0);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_metadata", 10s));

  const auto snoop = run.RunInside({"setpriv", "--bounding-set=-sys_admin", "--", "sh", "-c",
                                    "exec 3<>/dev/tty.virtio && echo opened"});
  EXPECT_NE(snoop.ExitCode, 0);
  EXPECT_EQ(snoop.Stdout, "");
  EXPECT_THAT(snoop.Stderr, HasSubstr("busy"));
  EXPECT_EQ(run.Stop(), 0);
}

// Fast user switching: two desktop sessions each run the agent on the one device. The second
// waits quietly and takes over when the first ends (its user logs out).
TEST(DeviceE2e, SecondAgentWaitsForTheDeviceAndTakesOverWhenTheFirstEnds) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun first({.Mode = "agent", .Wrapper = e2e::WithoutAdminRight});
  ASSERT_TRUE(first.Start());
  const auto firstInit = first.Host().WaitFor("agent_init", 10s);
  ASSERT_TRUE(firstInit);

  e2e::AgentRun second(
      {.Mode = "agent", .Pty = first.Host().SlavePath(), .Wrapper = e2e::WithoutAdminRight});
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitForStderr(
      "serial port /dev/tty.virtio1 is held by another session; waiting for it\n", 10s))
      << second.Stderr();
  EXPECT_FALSE(first.Host().WaitFor("agent_init", 2s)) << "both agents announced themselves";
  // Waiting is quiet: one line, whatever the number of tries.
  EXPECT_EQ(second.Stderr().find("held by another session", second.Stderr().find("held") + 1),
            std::string::npos);

  EXPECT_EQ(first.Stop(), 0);
  ASSERT_TRUE(second.WaitForStderr("serial port /dev/tty.virtio1 is free; taking it over\n", 10s))
      << second.Stderr();
  const auto secondInit = first.Host().WaitFor("agent_init", 10s);
  ASSERT_TRUE(secondInit);
  EXPECT_EQ(secondInit->Raw, testkit::AgentAnnouncement);

  // A host message now reaches the second agent.
  ASSERT_TRUE(first.Host().Send(R"({"action":"no_such_action","data":{}})"));
  EXPECT_TRUE(second.WaitForStderr("Unhandled action: no_such_action\n", 10s)) << second.Stderr();
  EXPECT_EQ(second.Stop(), 0);
}

TEST(DeviceE2e, AgentWaitingForTheDeviceStopsOnSigterm) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun first({.Mode = "agent", .Wrapper = e2e::WithoutAdminRight});
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.Host().WaitFor("agent_init", 10s));
  e2e::AgentRun second(
      {.Mode = "agent", .Pty = first.Host().SlavePath(), .Wrapper = e2e::WithoutAdminRight});
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitForStderr("waiting for it\n", 10s));
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_THAT(second.Stderr(), HasSubstr("Receive process exit event\n"));
  EXPECT_EQ(first.Stop(), 0);
}

// The flags that the package's newsyslog configuration gives `log`; "" when it has no entry.
std::string newsyslogFlags(const std::string& log) {
  std::ifstream conf(fs::path(KIVO_SOURCE_DIR) /
                     "packaging/macos/newsyslog.d/com.kivo.vm-tools.conf");
  std::string line;
  while (std::getline(conf, line)) {
    std::istringstream fields(line);
    std::string path;
    std::string owner;
    std::string mode;
    std::string count;
    std::string size;
    std::string when;
    std::string flags;
    if (fields >> path >> owner >> mode >> count >> size >> when >> flags && path == log) {
      return flags;
    }
  }
  return "";
}

// What newsyslog does to a log: renames it to .0 and puts an empty file in its place, at whose
// top it writes a line of its own unless the entry is flagged B.
void rotateAsNewsyslog(const fs::path& file, const std::string& log) {
  fs::rename(file, fs::path(file.string() + ".0"));
  std::ofstream fresh(file);
  const std::string flags = newsyslogFlags(log);
  ASSERT_FALSE(flags.empty()) << log << " is not rotated";
  if (flags.find('B') == std::string::npos) {
    fresh << "Dec 18 01:00:00 guest newsyslog[412]: logfile turned over\n";
  }
}

// newsyslog renames the file that launchd opened and puts an empty one in its place: the
// daemon's next lines, plain log and metadata log alike, go to the new file, and the metadata
// log still reads as one record per line.
TEST(DeviceE2e, LogsFollowTheirFilesThroughARotation) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", R"({"action":"vm_metadata","data":{"region":"eu"}})");
  run.Host().Answer("vm_initialize", testkit::EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  const std::vector<std::string> fetchRegion = {"curl", "-s", "-m", "5",
                                                "http://169.254.169.254/metadata/region"};
  ASSERT_TRUE(testkit::Eventually(
      [&] { return run.RunInside(fetchRegion).Stdout == R"({"value":"eu"})"; }, 15s));

  ASSERT_NO_FATAL_FAILURE(
      rotateAsNewsyslog(run.Work() / "agent.stderr", "/var/log/kivo/daemon.log"));
  ASSERT_NO_FATAL_FAILURE(
      rotateAsNewsyslog(run.Work() / "agent.stdout", "/var/log/kivo/metadata.log"));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(run.Host().Send(R"({"action":"after_rotation","data":{}})"));
  EXPECT_TRUE(run.WaitForStderr("Unhandled action: after_rotation\n", 10s));
  run.RunInside({"curl", "-s", "-m", "5", "http://169.254.169.254/metadata/after-rotation"});
  EXPECT_TRUE(run.WaitForStdout("/metadata/after-rotation", 10s)) << run.Stdout();
  EXPECT_EQ(run.Stop(), 0);

  const std::string before = testkit::ReadFile(run.Work() / "agent.stderr.0");
  // The OS probe's line was written before the rotation.
  EXPECT_THAT(before, HasSubstr("Stdout: 14.5\n"));
  EXPECT_THAT(before, Not(HasSubstr("after_rotation")));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Stdout: 14.5\n")));

  // Every line of the new metadata log is one record that a program can read: a JSON object of
  // the service's log, or a request log line; none is newsyslog's.
  const std::regex requestLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[^\]]+\] "GET .*)");
  std::istringstream lines(run.Stdout());
  std::string line;
  size_t objects = 0;
  size_t requests = 0;
  while (std::getline(lines, line)) {
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error);
    if (!error && value.is_object()) {
      ++objects;
    } else if (std::regex_match(line, requestLine)) {
      ++requests;
    } else {
      ADD_FAILURE() << "neither a JSON object nor a request line: " << line;
    }
  }
  EXPECT_GE(objects, 1u) << run.Stdout();
  EXPECT_GE(requests, 1u) << run.Stdout();
}

}  // namespace
