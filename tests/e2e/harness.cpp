/*
 * Runs the agent binary as a child process against a host simulator in the test process and cleans
 * up after it. The constructor makes the scratch directory and opens the simulator, so that rules
 * can be added before Start builds the environment and command line and spawns the agent through
 * the namespace runner. The agent's output goes to files in the scratch directory, and the wait
 * and read methods work by reading those files again. Runs in one process share the set of live
 * agent pids, which tells the destructor's sweep which children belong to another run.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include "common/unique_fd.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/process.h"

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Agents of live AgentRuns: the orphan sweep of one run must not reap another run's agent.
std::mutex liveMutex;
std::set<pid_t> liveAgents;  // Guarded by liveMutex.

// mkdtemp replaces the X's in place, so the string then holds the real directory name. An empty
// path means failure, which callers must check.
fs::path makeScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "kivo-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  return pattern;
}

// Kills and reaps whatever the agents left behind: as a child subreaper this process inherits
// their orphans (a userdata script in a process group of its own, a fake still sleeping).
void sweepOrphans() {
  // One pass may not be enough: killing an orphan hands its own children to this process, and they
  // show up only in the next listing. The deadline bounds the number of passes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> orphans;
    {
      // Start holds this mutex from the spawn until the pid is in liveAgents, so a listing made
      // under it cannot mistake an agent that was just started for an orphan.
      std::lock_guard lock(liveMutex);
      for (pid_t pid : testkit::ChildrenOf(::getpid())) {
        if (liveAgents.count(pid) == 0) {
          orphans.push_back(pid);
        }
      }
    }
    if (orphans.empty()) {
      return;
    }
    for (pid_t pid : orphans) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}

// Returns the first obstacle found. The binaries are checked before the namespaces because the
// namespace check runs one of them.
std::optional<std::string> checkAvailability() {
  if (::geteuid() != 0) {
    return std::string(
        "needs root, for private mount and network namespaces (run the tests as "
        "root, e.g. sudo ctest)");
  }
  for (const fs::path& binary : {AgentBinary(), NsRunBinary()}) {
    if (::access(binary.c_str(), X_OK) != 0) {
      return binary.string() + " is not built";
    }
  }
  auto host = vmsim::HostSim::Open();
  if (!host) {
    return "cannot open a pseudo-terminal: " + host.error().Text();
  }
  const fs::path work = makeScratchDir();
  if (work.empty()) {
    return std::string("cannot make a scratch directory");
  }
  const auto check =
      vmtools::utils::Exec(NsRunBinary().string(), {"--work", work.string(), "--check"});
  // The error_code overload keeps a failed cleanup from throwing and hiding the result of the
  // check.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (check.ExitCode != 0) {
    return "private namespaces are not available here: " + check.Stderr;
  }
  return std::nullopt;
}

int exitCodeOf(std::optional<int> status) { return status ? vmsim::ExitCode(*status) : -1; }

}  // namespace

std::optional<std::string> UnavailableReason() {
  // A local static is initialised once, even with concurrent callers; later calls copy the stored
  // answer.
  static const std::optional<std::string> reason = checkAvailability();
  return reason;
}

fs::path AgentBinary() { return fs::path(KIVO_BINARY_DIR) / "kivo-vm-tools"; }
fs::path NsRunBinary() { return fs::path(KIVO_BINARY_DIR) / "kivo-ns-run"; }
fs::path FakesBin() { return fs::path(KIVO_TEST_FAKES) / "bin"; }
fs::path FakeToolsDir() { return fs::path(KIVO_TEST_FAKES) / "tools"; }

AgentRun::AgentRun(AgentOptions agentOptions) : options(std::move(agentOptions)) {
  // Orphans of the agent come to this process rather than to init, so the destructor can end
  // them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  work = makeScratchDir();
  if (work.empty()) {
    std::cerr << "e2e: cannot make a scratch directory\n";
    std::abort();
  }
  fs::create_directory(FakesDir());
  // The callback captures this, which ties the simulator to this object's address.
  auto opened = vmsim::HostSim::Open([this](const vmsim::Event& event) {
    std::lock_guard lock(transcriptMutex);
    transcript += formatter.Format(event);
  });
  if (!opened) {
    // UnavailableReason opened one already, so this is not an environment without ptys.
    std::cerr << "e2e: cannot open a pseudo-terminal: " << opened.error().Text() << "\n";
    std::abort();
  }
  host = std::move(*opened);
}

AgentRun::~AgentRun() {
  if (agent) {
    if (!agent->Status()) {
      agent->Kill();
    }
    {
      // The pid leaves the set before the sweep below, which would otherwise skip the agent as a
      // live one.
      std::lock_guard lock(liveMutex);
      liveAgents.erase(agent->Pid());
    }
    agent.reset();
  }
  sweepOrphans();
  host.reset();
  // In sanitizer builds the agent's findings land in its standard error; any is a failure.
  const std::string agentErrors = testkit::ReadFile(work / "agent.stderr");
  for (const char* finding : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                              "ERROR: LeakSanitizer", "runtime error:"}) {
    if (agentErrors.find(finding) != std::string::npos) {
      ADD_FAILURE() << "the agent's standard error holds a sanitizer finding: " << finding;
    }
  }
  // Comes after the sanitizer check, so that a finding alone is enough to print the output, and
  // before the scratch directory with the files is removed.
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- transcript of the host simulator\n"
              << Transcript() << "---- the agent's standard error\n"
              << testkit::ReadFile(work / "agent.stderr") << "---- the agent's standard output\n"
              << testkit::ReadFile(work / "agent.stdout") << "----\n";
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
}

vmcommon::Result<void> AgentRun::Start() {
  if (agent) {
    return vmcommon::Error("the agent has been started already");
  }
  // Later assignments win: these defaults, then the passed-through variables, then KIVO_MODE, then
  // options.Env, which can therefore replace any of them, PATH included.
  std::map<std::string, std::string> env{
      {"PATH",
       FakesBin().string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/root"},
      {"KIVO_FAKE_LOG_DIR", FakesDir().string()},
      {"KIVO_VM_TOOLS_DIR", FakeToolsDir().string()},
  };
  // TZ, and in sanitizer builds how findings are reported.
  for (const char* passed : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) {  // NOLINT(concurrency-mt-unsafe)
      env[passed] = value;
    }
  }
  if (options.Mode) {
    env["KIVO_MODE"] = *options.Mode;
  }
  for (const auto& [key, value] : options.Env) {
    env[key] = value;
  }
  // Only options.Mode counts here; a KIVO_MODE given through options.Env does not change the
  // default device. Mode "agent" gives tty.virtio1, while an explicit empty Device stays empty,
  // and Pty and Twin are then ignored.
  const bool daemon = !options.Mode || *options.Mode == "daemon";
  device = options.Device.value_or(daemon ? "tty.virtio" : "tty.virtio1");

  std::vector<std::string> argv{NsRunBinary().string(), "--work", work.string()};
  if (!device.empty()) {
    argv.insert(argv.end(), {"--pty", options.Pty.value_or(host->SlavePath()), "--device", device});
    if (options.Twin) {
      argv.insert(argv.end(), {"--twin", *options.Twin});
    }
  }
  // With Mode "agent" and the wrapper WithoutAdminRight the result is: kivo-ns-run --work DIR
  // --pty SLAVE --device tty.virtio1 -- setpriv --bounding-set=-sys_admin -- kivo-vm-tools,
  // followed by Args.
  argv.push_back("--");
  argv.insert(argv.end(), options.Wrapper.begin(), options.Wrapper.end());
  argv.push_back(AgentBinary().string());
  argv.insert(argv.end(), options.Args.begin(), options.Args.end());

  vmcommon::UniqueFd out(
      ::open((work / "agent.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  vmcommon::UniqueFd err(
      ::open((work / "agent.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out || !err) {
    return vmcommon::Error("cannot create the agent's output files in " + work.string());
  }
  vmtools::utils::SpawnOptions spawn;
  spawn.path = NsRunBinary().string();
  spawn.argv = argv;
  spawn.env = std::vector<std::string>{};
  for (const auto& [key, value] : env) {
    spawn.env->push_back(key + "=" + value);
  }
  spawn.stdoutFd = out.Get();
  spawn.stderrFd = err.Get();
  // Held across the spawn and the insert, so that another run's sweep cannot see the new child
  // before it is registered.
  std::lock_guard lock(liveMutex);
  auto started = vmsim::GuestProcess::Start(spawn);
  if (!started) {
    return started.error();
  }
  agent = std::move(*started);
  liveAgents.insert(agent->Pid());
  host->Note("started the agent, process " + std::to_string(agent->Pid()));
  return vmcommon::Ok();
}

vmcommon::Result<void> AgentRun::HostGoesAway() {
  if (!agent || device.empty()) {
    return vmcommon::Error("no agent with a device to go away from");
  }
  // If the link cannot be changed, this returns with the master still open.
  if (auto linked = vmsim::LinkPty(Inside("/dev/" + device).string(), "/dev/kivo-host-gone");
      !linked) {
    return linked;
  }
  host->CloseMaster();
  host->Note("the host went away: closed its end, the agent's /dev/" + device + " leads nowhere");
  return vmcommon::Ok();
}

vmcommon::Result<void> AgentRun::HostComesBack() {
  if (!agent || device.empty()) {
    return vmcommon::Error("no agent with a device to come back to");
  }
  // Reopening comes first because it yields the slave path that the link needs.
  auto pty = host->Reopen();
  if (!pty) {
    return pty.error();
  }
  const std::string link = Inside("/dev/" + device).string();
  if (auto linked = vmsim::LinkPty(link, *pty); !linked) {
    return linked;
  }
  host->Note("linked the agent's /dev/" + device + " to " + *pty);
  return vmcommon::Ok();
}

pid_t AgentRun::Pid() const { return agent ? agent->Pid() : -1; }

std::string AgentRun::FakeCalls(std::string_view name) const {
  return testkit::ReadFile(FakesDir() / (std::string(name) + ".calls"));
}

void AgentRun::GuestCopies(std::string_view text) const {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the rename. A reader of the clipboard then finds the old text or the new one, not a part.
  std::ofstream(FakesDir() / "clipboard.new", std::ios::binary) << text;
  fs::rename(FakesDir() / "clipboard.new", FakesDir() / "clipboard");
  // Appends one byte per copy: after three copies the file has grown by 3.
  std::ofstream(PasteboardChangesFile(), std::ios::binary | std::ios::app) << '.';
}

fs::path AgentRun::Inside(std::string_view path) const {
  // Joining an absolute path would discard the prefix, hence relative_path: for process 42,
  // "/var/db" becomes "/proc/42/root/var/db".
  return fs::path("/proc") / std::to_string(Pid()) / "root" / fs::path(path).relative_path();
}

std::string AgentRun::ReadInside(std::string_view path) const {
  return testkit::ReadFile(Inside(path));
}

std::string AgentRun::Stderr() const { return testkit::ReadFile(work / "agent.stderr"); }
std::string AgentRun::Stdout() const { return testkit::ReadFile(work / "agent.stdout"); }

bool AgentRun::WaitForStderr(std::string_view text, std::chrono::nanoseconds timeout) const {
  // Each attempt searches the whole file, so text written before the call matches too.
  return testkit::Eventually([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

bool AgentRun::WaitForStdout(std::string_view text, std::chrono::nanoseconds timeout) const {
  return testkit::Eventually([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

vmtools::utils::ExecResult AgentRun::RunInside(const std::vector<std::string>& argv) const {
  // Enters the agent's mount and network namespaces with its root and working directory. The "--"
  // keeps options in argv, such as curl's -s, from being read by nsenter.
  std::vector<std::string> args{"-t", std::to_string(Pid()), "-m", "-n", "-r", "-w", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  return vmtools::utils::Exec("nsenter", args);
}

// Also returns -1 when no agent was started. The agent object is kept afterwards, so a second
// Start is still refused.
int AgentRun::Stop(std::chrono::nanoseconds grace) {
  if (!agent) {
    return -1;
  }
  host->Note("sending SIGTERM to the agent");
  const auto stopped = agent->Stop(grace);
  return stopped.InTime ? vmsim::ExitCode(stopped.WaitStatus) : -1;
}

int AgentRun::WaitForExit(std::chrono::nanoseconds timeout) {
  return agent ? exitCodeOf(agent->WaitFor(timeout)) : -1;
}

std::string AgentRun::Transcript() const {
  // The copy is made under the lock because the simulator's callback appends to the same string.
  std::lock_guard lock(transcriptMutex);
  return transcript;
}

// The version is read from standard error: "Version: 1.2" with a line feed gives "1.2". Empty when
// the marker is absent.
std::string AgentVersion() {
  const auto result = vmtools::utils::Exec(AgentBinary().string(), {"version"});
  const std::string_view marker = "Version: ";
  const size_t at = result.Stderr.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  std::string version = result.Stderr.substr(at + marker.size());
  while (!version.empty() && version.back() == '\n') {
    version.pop_back();
  }
  return version;
}

}  // namespace e2e
