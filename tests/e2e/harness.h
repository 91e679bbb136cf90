#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "guest_process.h"
#include "host_sim.h"
#include "transcript.h"
#include "utils/exec.h"

// End-to-end runs of the real agent binary against the host simulator.
//
// An AgentRun owns a scratch directory, a host simulator (vmsim::HostSim, in the test process)
// and, once started, build/kivo-vm-tools running as root through build/kivo-ns-run in private
// mount and network namespaces: /dev/tty.virtio (daemon mode) or /dev/tty.virtio1 (any other mode)
// is a link to the simulator's pty; the agent is the leader of a session of its own, as launchd
// starts it; /var/log, /var/db, /Volumes and /tmp are fresh tmpfs; lo is up; tests/fakes/bin
// comes first on PATH. The fakes (sw_vers, ifconfig, route, mount_virtiofs,
// pbcopy, pbpaste; see tests/fakes/lib/fake.sh) record their calls in FakesDir() and are
// configured through Env, e.g. {"KIVO_FAKE_OS_VERSION", "12.7.1"} or
// {"KIVO_FAKE_MOUNT_VIRTIOFS_EXIT", "1"}. KIVO_VM_TOOLS_DIR defaults to tests/fakes/tools.
//
//   TEST(MountsE2e, MountsEveryShare) {
//     KIVO_E2E_REQUIRE_NAMESPACES();
//     e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
//     run.Host().Answer("vm_metadata", R"({"action":"vm_metadata","data":{}})");
//     run.Host().Answer("vm_initialize",
//                       R"({"action":"vm_initialize","data":[{"tag":"t","dest":"/Volumes/t"}]})");
//     ASSERT_TRUE(run.Start());                      // rules first: the agent starts at once
//     ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
//     ASSERT_TRUE(run.WaitForStderr("Executed mount cmd: 'mount_virtiofs t /Volumes/t'", 5s));
//     EXPECT_EQ(run.FakeCalls("mount_virtiofs"), "mount_virtiofs t /Volumes/t\n");
//     EXPECT_TRUE(std::filesystem::is_directory(run.Inside("/Volumes/t")));
//     EXPECT_EQ(run.Stop(), 0);                      // SIGTERM, then the exit status
//   }
//
// Files inside the namespaces are reachable only while the agent runs (Inside, ReadInside). Host
// messages go out with Host().Send or rules; guest envelopes come back with their exact bytes and
// arrival times from Host().Next and Host().WaitFor. The destructor kills the agent and anything
// it left behind (the test process becomes a child subreaper), and prints the transcript and the
// agent's output when the test has failed. Long waits of the agent (8 s, 15 s) are real here:
// let the simulator answer promptly.
namespace e2e {

// Why end-to-end runs cannot happen here (not root, no namespaces, binaries missing), or nullopt.
// Checked once per process.
std::optional<std::string> UnavailableReason();

#define KIVO_E2E_REQUIRE_NAMESPACES()                     \
  do {                                                    \
    if (auto why = ::e2e::UnavailableReason()) {          \
      GTEST_SKIP() << "end-to-end run skipped: " << *why; \
    }                                                     \
  } while (false)

// The binaries and fixtures under test.
std::filesystem::path AgentBinary();
std::filesystem::path NsRunBinary();
std::filesystem::path FakesBin();
std::filesystem::path FakeToolsDir();

struct AgentOptions {
  // KIVO_MODE; nullopt leaves it unset (daemon mode).
  std::optional<std::string> Mode{};
  // The device linked to the simulator: "tty.virtio", "tty.virtio1", or "" for none. Default:
  // the run mode's device.
  std::optional<std::string> Device{};
  // Added to (or replacing) the agent's environment.
  std::map<std::string, std::string> Env{};
  // Arguments of kivo-vm-tools.
  std::vector<std::string> Args{};
  // The pty slave to link as the device instead of this run's own simulator: a second agent on
  // the device of another run.
  std::optional<std::string> Pty{};
  // A terminal (a pty slave) to link as the device's callout twin, /dev/cu.virtio beside
  // /dev/tty.virtio.
  std::optional<std::string> Twin{};
  // A command put before the agent inside the namespaces, e.g. {"setpriv", ..., "--"}.
  std::vector<std::string> Wrapper{};
};

class AgentRun {
 public:
  explicit AgentRun(AgentOptions options = {});
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // The simulator; add rules before Start so that they catch the first envelopes.
  vmsim::HostSim& Host() { return *host; }

  // Starts the agent in its namespaces. Call once.
  vmcommon::Result<void> Start();

  // The host goes away: the agent's device path is first pointed at nothing, so that an agent
  // that reopens it cannot meet the pty of another run that took the old one's number, then the
  // host closes its end.
  vmcommon::Result<void> HostGoesAway();
  // The host comes back on a new line: a new pty, whose slave replaces the old one at the
  // agent's device path inside its namespaces.
  vmcommon::Result<void> HostComesBack();

  // The agent's process ID (the same inside and outside the namespaces).
  pid_t Pid() const;
  const std::filesystem::path& Work() const { return work; }
  // Where the fakes record their calls (KIVO_FAKE_LOG_DIR) and keep the fake pasteboard.
  std::filesystem::path FakesDir() const { return work / "fakes"; }
  // The lines a fake command recorded, e.g. "mount_virtiofs t /Volumes/t\n"; "" when never run.
  std::string FakeCalls(std::string_view name) const;

  // A copy made in the guest's desktop: the fake pasteboard (FakesDir()/clipboard) takes `text`
  // in one step, then its change counter goes up, as the fake pbcopy does it. The counter is the
  // size of PasteboardChangesFile(); a machine given {"pasteboard": {"change_count_file": that
  // path}} in KIVO_SIM_PLATFORM reads it as NSPasteboard's changeCount.
  void GuestCopies(std::string_view text) const;
  std::filesystem::path PasteboardChangesFile() const { return FakesDir() / "clipboard.changes"; }

  // A path as the agent sees it, through /proc/PID/root; valid while the agent runs.
  std::filesystem::path Inside(std::string_view path) const;
  std::string ReadInside(std::string_view path) const;

  // Everything the agent wrote so far, and waits for a text to appear in it.
  std::string Stderr() const;
  std::string Stdout() const;
  bool WaitForStderr(std::string_view text, std::chrono::nanoseconds timeout) const;
  bool WaitForStdout(std::string_view text, std::chrono::nanoseconds timeout) const;

  // Runs a command in the agent's namespaces (nsenter), e.g. {"curl", "-s", "http://..."}.
  vmtools::utils::ExecResult RunInside(const std::vector<std::string>& argv) const;

  // Sends SIGTERM and waits up to `grace`: the exit status, 128 + N after signal N, or -1 when
  // the agent did not end in time (it is then killed).
  int Stop(std::chrono::nanoseconds grace = std::chrono::seconds(10));
  // Waits for the agent to end by itself: the exit status as above, or -1 on time-out.
  int WaitForExit(std::chrono::nanoseconds timeout);

  // The conversation so far, as kivo-host-sim prints it.
  std::string Transcript() const;

 private:
  const AgentOptions options;
  std::filesystem::path work;
  mutable std::mutex transcriptMutex;
  // Guarded by transcriptMutex.
  vmsim::Transcript formatter{vmsim::Clock::now()};
  std::string transcript;
  std::unique_ptr<vmsim::HostSim> host;
  std::unique_ptr<vmsim::GuestProcess> agent;
  std::string device;  // set by Start: "tty.virtio", "tty.virtio1" or ""
};

// A Wrapper for runs that keep root's identity but lose root's right to open a terminal that
// another holds exclusively, as a desktop session's agent and any other user lack it.
inline const std::vector<std::string> WithoutAdminRight = {"setpriv", "--bounding-set=-sys_admin",
                                                           "--"};

// The agent binary's build version, from its `version` line.
std::string AgentVersion();

}  // namespace e2e
