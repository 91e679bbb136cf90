// The real daemon binary, run as root in private namespaces (kivo-ns-run) against the host
// simulator, which answers at once. Two figures, each measured RUNS times (3 by default), one
// line per run for the caller to take medians of:
//
//   daemon_bench startup [RUNS]
//     startup run=N ours_ms=... anchor_ms=...
//   Time from the exec of the agent to the arrival of its first envelope at the simulator, against
//   the exec of /bin/true to its exit; exec_stamp notes the monotonic clock just before each
//   execv. The agent runs in its namespaces, /bin/true directly.
//
//   daemon_bench instructions
//     instructions version=... true=... startup=...
//   User-space instructions counted by callgrind (every thread): `kivo-vm-tools version`,
//   /bin/true, and the agent in its namespaces from its exec until it starts writing its first
//   envelope (callgrind dumps its counts as the channel's send is first entered). Counts do not
//   move with the machine's load: one run of each.
//
//   daemon_bench footprint [RUNS]
//     footprint run=N rss_kib=... anon_kib=... file_kib=... threads=... anchor_rss_kib=...
//     anchor_threads=...
//   VmRSS and thread count of the daemon 5 s after the handshake ended (its userdata
//   announcement) and its metadata service answered one request, against idle_sigwait read at
//   the same moment.
//
// Exit status 0, or 1 with the reason (and the agent's standard error) on stderr.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "guest_process.h"
#include "host_sim.h"
#include "utils/exec.h"
#include "utils/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vmcommon::Error;
using vmcommon::Result;

const fs::path binaryDir = KIVO_BINARY_DIR;
const fs::path benchDir = KIVO_BENCH_DIR;
const fs::path fakes = fs::path(KIVO_SOURCE_DIR) / "tests" / "fakes";

constexpr const char* metadataReply =
    R"({"action":"vm_metadata","data":{"instance-id":"i-0123456789","name":"vm-1","region":"eu","zone":"a"}})";
constexpr const char* initializeReply = R"({"action":"vm_initialize","data":[]})";

std::string readWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A field of /proc/PID/status in kB (or a plain count), -1 when absent.
long statusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// The agent under test: this build's, or $KIVO_BENCH_AGENT (another build, for comparisons).
std::string agentBinary() {
  const char* other = std::getenv("KIVO_BENCH_AGENT");  // NOLINT(concurrency-mt-unsafe)
  return other != nullptr ? other : (binaryDir / "kivo-vm-tools").string();
}

// In a command, the file exec_stamp writes: in the run's scratch directory, which stays visible
// at its own path inside the namespaces.
const std::string stampArg = "{stamp}";
// In an argument of a command, what stands for the run's scratch directory.
const std::string workMark = "{work}";

// One run of a command through kivo-ns-run with the simulator's pty as /dev/tty.virtio, in a
// scratch directory of its own. The destructor kills what still runs and removes the directory.
class guestRun {
 public:
  static Result<std::unique_ptr<guestRun>> Start(const std::vector<std::string>& command) {
    auto run = std::unique_ptr<guestRun>(new guestRun());
    char name[] = "/tmp/kivo-bench-daemon-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      return Error("cannot make a scratch directory in /tmp");
    }
    run->work = name;
    fs::create_directory(run->work / "fakes");
    auto host = vmsim::HostSim::Open();
    if (!host) {
      return host.error();
    }
    run->host = std::move(*host);
    run->host->Answer("vm_metadata", metadataReply);
    run->host->Answer("vm_initialize", initializeReply);

    std::vector<std::string> argv{(binaryDir / "kivo-ns-run").string(),
                                  "--work",
                                  run->work.string(),
                                  "--pty",
                                  run->host->SlavePath(),
                                  "--device",
                                  "tty.virtio",
                                  "--"};
    for (std::string arg : command) {
      if (arg == stampArg) {
        arg = (run->work / "stamp").string();
      } else if (const size_t mark = arg.find(workMark); mark != std::string::npos) {
        arg.replace(mark, workMark.size(), run->work.string());
      }
      argv.push_back(arg);
    }
    vmcommon::UniqueFd out(::open((run->work / "agent.stdout").c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    vmcommon::UniqueFd err(::open((run->work / "agent.stderr").c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || !err) {
      return Error("cannot create the output files in " + run->work.string());
    }
    vmtools::utils::SpawnOptions spawn;
    spawn.path = argv.front();
    spawn.argv = argv;
    spawn.env = std::vector<std::string>{
        "PATH=" + (fakes / "bin").string() +
            ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root",
        "KIVO_FAKE_LOG_DIR=" + (run->work / "fakes").string(),
        "KIVO_VM_TOOLS_DIR=" + (fakes / "tools").string(),
        "KIVO_FAKE_OS_VERSION=14.5",
    };
    spawn.stdoutFd = out.Get();
    spawn.stderrFd = err.Get();
    auto started = vmsim::GuestProcess::Start(spawn);
    if (!started) {
      return started.error();
    }
    run->process = std::move(*started);
    return run;
  }

  ~guestRun() {
    if (process) {
      process->Stop(5s);
      process.reset();
    }
    host.reset();
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  guestRun(const guestRun&) = delete;
  guestRun& operator=(const guestRun&) = delete;

  vmsim::HostSim& Host() { return *host; }
  vmsim::GuestProcess& Process() { return *process; }
  const fs::path& Work() const { return work; }
  std::string Stderr() const { return readWhole(work / "agent.stderr"); }

  // The monotonic time exec_stamp noted, as a steady_clock time point.
  std::optional<vmsim::Clock::time_point> Stamp() const {
    const std::string text = readWhole(work / "stamp");
    if (text.empty()) {
      return std::nullopt;
    }
    return vmsim::Clock::time_point(std::chrono::nanoseconds(std::atoll(text.c_str())));
  }

 private:
  guestRun() = default;

  fs::path work;
  std::unique_ptr<vmsim::HostSim> host;
  std::unique_ptr<vmsim::GuestProcess> process;
};

double millis(vmsim::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// An error that carries the agent's standard error, for the reader to see why.
Error failed(const std::string& why, const guestRun& run) {
  return Error(why + "\n---- the agent's standard error\n" + run.Stderr() + "----");
}

// From the exec of the agent to its first envelope.
Result<double> agentStartup() {
  auto started = guestRun::Start({(benchDir / "exec_stamp").string(), stampArg, agentBinary()});
  if (!started) {
    return started.error();
  }
  guestRun& run = **started;
  const auto first = run.Host().Next(30s);
  if (!first) {
    return failed("no envelope from the agent within 30s", run);
  }
  const auto stamp = run.Stamp();
  if (!stamp) {
    return failed("exec_stamp wrote no time", run);
  }
  return millis(first->At - *stamp);
}

// From the exec of /bin/true to its exit. Run directly: a process that leaves private
// namespaces as their last member pays for tearing them down (some 20 ms here), which is no part
// of an exec.
Result<double> trueStartup() {
  char name[] = "/tmp/kivo-bench-daemon-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    return Error("cannot make a scratch directory in /tmp");
  }
  const fs::path work = name;
  vmtools::utils::SpawnOptions spawn;
  spawn.path = (benchDir / "exec_stamp").string();
  spawn.argv = {spawn.path, (work / "stamp").string(), "/bin/true"};
  auto pid = vmtools::utils::Spawn(spawn);
  if (!pid) {
    return pid.error();
  }
  const auto status = vmtools::utils::WaitForExit(*pid);
  const auto ended = vmsim::Clock::now();
  const std::string stamp = readWhole(work / "stamp");
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || stamp.empty()) {
    return Error("exec_stamp /bin/true did not end with status 0 after noting the time");
  }
  return millis(ended -
                vmsim::Clock::time_point(std::chrono::nanoseconds(std::atoll(stamp.c_str()))));
}

Result<void> startup(int runs) {
  // One run of each first, unmeasured: page cache, dynamic loader caches.
  for (auto* measure : {agentStartup, trueStartup}) {
    if (auto warm = measure(); !warm) {
      return warm.error();
    }
  }
  for (int i = 1; i <= runs; ++i) {
    const auto ours = agentStartup();
    if (!ours) {
      return ours.error();
    }
    const auto anchor = trueStartup();
    if (!anchor) {
      return anchor.error();
    }
    fmt::print("startup run={} ours_ms={:.2f} anchor_ms={:.2f}\n", i, *ours, *anchor);
    std::fflush(stdout);
  }
  return vmcommon::Ok();
}

// The total that a callgrind output file gives (its "totals:" line); -1 when there is none.
long long callgrindTotal(const fs::path& file) {
  std::istringstream in(readWhole(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("totals:")) {
      return std::atoll(line.c_str() + 7);
    }
  }
  return -1;
}

// The instructions of one run of a command to its exit under callgrind.
Result<long long> commandInstructions(const fs::path& work, const std::string& name,
                                      const std::vector<std::string>& command) {
  const fs::path out = work / (name + ".callgrind");
  std::vector<std::string> args{"--tool=callgrind", "-q", "--callgrind-out-file=" + out.string()};
  args.insert(args.end(), command.begin(), command.end());
  const auto ran = vmtools::utils::Exec("valgrind", args);
  const long long total = callgrindTotal(out);
  if (ran.ExitCode != 0 || total < 0) {
    return Error("valgrind " + name + " failed (exit code " + std::to_string(ran.ExitCode) +
                 "): " + ran.Stderr);
  }
  return total;
}

// The instructions of the agent from its exec to the start of its first envelope.
Result<long long> startupInstructions() {
  auto started = guestRun::Start({"valgrind", "--tool=callgrind", "-q",
                                  "--callgrind-out-file=" + workMark + "/startup.callgrind",
                                  "--dump-before=*serialChannel::Send*", agentBinary()});
  if (!started) {
    return started.error();
  }
  guestRun& run = **started;
  if (!run.Host().Next(120s)) {
    return failed("no envelope from the agent under callgrind within 120s", run);
  }
  // The first dump, written before the envelope was.
  const long long total = callgrindTotal(run.Work() / "startup.callgrind.1");
  if (total < 0) {
    return failed("callgrind wrote no counts at the first envelope", run);
  }
  return total;
}

Result<void> instructions() {
  char name[] = "/tmp/kivo-bench-daemon-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    return Error("cannot make a scratch directory in /tmp");
  }
  const fs::path work = name;
  const auto version = commandInstructions(work, "version", {agentBinary(), "version"});
  const auto anchor = commandInstructions(work, "true", {"/bin/true"});
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (!version || !anchor) {
    return version ? anchor.error() : version.error();
  }
  const auto startup = startupInstructions();
  if (!startup) {
    return startup.error();
  }
  fmt::print("instructions version={} true={} startup={}\n", *version, *anchor, *startup);
  return vmcommon::Ok();
}

// A GET of the daemon's metadata service from inside its network namespace, retried while the
// service is still starting.
bool serveOnce(pid_t pid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto got =
        vmtools::utils::Exec("nsenter", {"-t", std::to_string(pid), "-n", "curl", "-sS", "-m", "2",
                                         "http://169.254.169.254/metadata/region"});
    if (got.ExitCode == 0 && got.Stdout == R"({"value":"eu"})") {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Result<void> footprintRun(int i) {
  auto started = guestRun::Start({agentBinary()});
  if (!started) {
    return started.error();
  }
  guestRun& run = **started;
  // The announcement is the handshake's last envelope.
  if (!run.Host().WaitFor("vm_userdata", 30s)) {
    return failed("no userdata announcement within 30s", run);
  }
  const pid_t pid = run.Process().Pid();
  if (!serveOnce(pid)) {
    return failed("the metadata service did not answer GET /metadata/region", run);
  }

  vmtools::utils::SpawnOptions idle;
  idle.path = (benchDir / "idle_sigwait").string();
  idle.argv = {idle.path};
  auto anchor = vmtools::utils::Spawn(idle);
  if (!anchor) {
    return anchor.error();
  }
  std::this_thread::sleep_for(5s);
  // For a closer look: where the resident pages lie.
  if (const char* keep = std::getenv("KIVO_BENCH_SMAPS")) {  // NOLINT(concurrency-mt-unsafe)
    std::ofstream(keep) << readWhole("/proc/" + std::to_string(pid) + "/smaps");
  }
  const long rss = statusField(pid, "VmRSS");
  const long anon = statusField(pid, "RssAnon");
  const long file = statusField(pid, "RssFile");
  const long threads = statusField(pid, "Threads");
  const long anchorRss = statusField(*anchor, "VmRSS");
  const long anchorThreads = statusField(*anchor, "Threads");
  ::kill(*anchor, SIGTERM);
  (void)vmtools::utils::WaitForExit(*anchor);
  if (rss < 0 || threads < 0) {
    return failed("the agent ended before it was measured", run);
  }
  fmt::print(
      "footprint run={} rss_kib={} anon_kib={} file_kib={} threads={} anchor_rss_kib={} "
      "anchor_threads={}\n",
      i, rss, anon, file, threads, anchorRss, anchorThreads);
  std::fflush(stdout);
  return vmcommon::Ok();
}

Result<void> footprint(int runs) {
  for (int i = 1; i <= runs; ++i) {
    if (auto measured = footprintRun(i); !measured) {
      return measured;
    }
  }
  return vmcommon::Ok();
}

// Whatever the runs left behind reparents to this process (a child subreaper): end it.
void sweepOrphans() {
  const pid_t self = ::getpid();
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) {
    return;
  }
  std::vector<pid_t> orphans;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) {
      continue;
    }
    const std::string stat = readWhole(fs::path("/proc") / entry->d_name / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self) {
      orphans.push_back(pid);
    }
  }
  for (pid_t pid : orphans) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (what != "startup" && what != "footprint" && what != "instructions") {
    fmt::print(stderr, "usage: daemon_bench startup|footprint|instructions [RUNS]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    fmt::print(stderr, "daemon_bench: needs root for private namespaces (kivo-ns-run)\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto measured = what == "startup"        ? startup(runs)
                        : what == "instructions" ? instructions()
                                                 : footprint(runs);
  sweepOrphans();
  if (!measured) {
    fmt::print(stderr, "daemon_bench: {}\n", measured.error().Text());
    return 1;
  }
  return 0;
}
