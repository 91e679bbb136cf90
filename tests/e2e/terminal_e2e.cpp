// The serial line as Darwin's terminals treat it, with the real binary started as launchd starts a
// job (the leader of a session of its own): the line never becomes the daemon's controlling
// terminal, its nodes and their callout twins become root's, and a held twin makes the open fail
// at once rather than hang.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "common/unique_fd.h"
#include "harness.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::EmptyInitializeReply;
using testkit::EmptyMetadataReply;
using testkit::UserdataMessage;

// The open file status flags of the descriptor through which `pid` holds `terminal`.
std::optional<long> descriptorFlags(pid_t pid, const std::string& terminal) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
    if (fs::read_symlink(entry.path(), error) != terminal) {
      continue;
    }
    const std::string info = testkit::ReadFile(proc / "fdinfo" / entry.path().filename());
    std::smatch m;
    if (std::regex_search(info, m, std::regex("flags:\\s*([0-7]+)"))) {
      return std::stol(m[1], nullptr, 8);
    }
  }
  return std::nullopt;
}

TEST(TerminalE2e, LineIsNeitherTheDaemonsNorItsScriptsControllingTerminal) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", EmptyMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));

  // A session leader without a terminal, which the first terminal it opens would become.
  const auto daemon = testkit::ReadProcessStat(run.Pid());
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->Session, run.Pid()) << "not started as launchd starts a job";
  EXPECT_EQ(daemon->Terminal, 0) << "the line is the daemon's controlling terminal";
  // Opened without waiting for the line, then blocking again for the reader.
  const auto flags = descriptorFlags(run.Pid(), run.Host().SlavePath());
  ASSERT_TRUE(flags) << "the daemon does not hold " << run.Host().SlavePath();
  EXPECT_EQ(*flags & O_NONBLOCK, 0);

  // The script leads a session of its own, and cannot reach the line as /dev/tty.
  const std::string script =
      "set -- $(cat /proc/$$/stat)\n"
      "echo \"pid $1 session $6 tty $7\"\n"
      "if (: <>/dev/tty) 2>/dev/null; then echo 'opened /dev/tty'; else echo 'no /dev/tty'; fi\n";
  ASSERT_TRUE(run.Host().Send(UserdataMessage(script, "d1")));
  const auto report = run.Host().WaitFor("vm_userdata_complete", 10s);
  ASSERT_TRUE(report);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      report->Raw, m, std::regex(R"re(pid (\d+) session (\d+) tty (\d+)\\nno /dev/tty)re")))
      << report->Raw;
  EXPECT_EQ(m[1], m[2]) << "the script shares the daemon's session";
  EXPECT_EQ(m[3], "0");

  // A hang-up of the line ends the reading, not the daemon: it runs on until its stop signal.
  run.Host().CloseMaster();
  EXPECT_TRUE(run.WaitForStderr("End of stream, stopping reading\n", 10s)) << run.Stderr();
  EXPECT_EQ(run.WaitForExit(1s), -1) << "the hang-up ended the daemon";
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_THAT(run.Stderr(), HasSubstr("Receive process exit event\n"));
}

// The nodes of a macOS guest's lines, tty.* and their cu.* twins, are open to every user. The
// daemon's become root's before it opens them, so nobody can take its line while it is down; the
// agent's stay open to the console user's agent.
TEST(TerminalE2e, DaemonMakesBothNodesOfItsLineRootsAlone) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  struct modeCase {
    std::optional<std::string> mode;
    const char* announcement;
    mode_t wantedMode;
    uid_t wantedTwinOwner;
  };
  const uid_t nobody = 65534;
  for (const modeCase& c : {modeCase{std::nullopt, "vm_metadata", 0600, 0},
                            modeCase{"agent", "agent_init", 0666, nobody}}) {
    SCOPED_TRACE(c.mode.value_or("daemon"));
    auto twin = vmsim::HostSim::Open();
    ASSERT_TRUE(twin);
    e2e::AgentRun run({.Mode = c.mode, .Twin = (*twin)->SlavePath()});
    const std::string line = run.Host().SlavePath();
    const std::string callout = (*twin)->SlavePath();
    for (const std::string& node : {line, callout}) {
      ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
    }
    ASSERT_EQ(::chown(callout.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.Host().WaitFor(c.announcement, 10s));

    for (const std::string& node : {line, callout}) {
      struct stat st {};
      ASSERT_EQ(::stat(node.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.wantedMode) << node;
      EXPECT_EQ(st.st_uid, node == line ? 0 : c.wantedTwinOwner) << node;
    }
    EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr("failed to restrict")));
    EXPECT_EQ(run.Stop(), 0);
  }
}

// Darwin's twins are one line: while another holds the callout node, an open of the dial-in node
// that does not wait fails with EBUSY, root's too. Here the line itself is held exclusively by
// another, which gives the daemon the same answer: it ends at once with the reason rather than
// hang in the open (launchd starts it again later). An agent waits quietly instead
// (DeviceE2e.SecondAgentWaitsForTheDeviceAndTakesOverWhenTheFirstEnds).
TEST(TerminalE2e, DaemonWhoseLineIsHeldEndsAtOnce) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Wrapper = e2e::WithoutAdminRight});
  vmcommon::UniqueFd holder(::open(run.Host().SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::ioctl(holder.Get(), TIOCEXCL), 0);
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.WaitForExit(10s), 1);
  EXPECT_THAT(run.Stderr(), HasSubstr("failed to open serial port: open /dev/tty.virtio: "
                                      "device or resource busy\n"));
  ::ioctl(holder.Get(), TIOCNXCL);
}

}  // namespace
