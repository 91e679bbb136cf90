// The userdata runner's cost on a script that prints a lot. Runs `head -c BYTES /dev/zero` as a
// userdata script through the agent's whole path (intake, script file, hooks, the log file and
// the 4096-byte tail, two pipes with their copying tasks, the report to a channel that records
// it), and the same command as `bash -c '...' | cat > file`, which has the same single pipe hop
// into a file. Runs alternate; the medians are compared. Also measures how much the agent's
// own peak resident memory grows over the runs (its children are not counted).
//
//   userdata_throughput [BYTES] [RUNS]    (1 GiB and 3 runs by default)
//
// Prints the figures; exits 1 when the time ratio exceeds 1.25 or the growth 2 MiB.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tools.h"
#include "common/cancel.h"
#include "host_link/channel.h"
#include "utils/log.h"

extern char** environ;  // the baseline inherits the bench's environment

namespace {

using Clock = std::chrono::steady_clock;
using vmtools::host_link::Envelope;

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], rest == 2 ? alphabet[(v >> 6) & 63] : '=',
            '='};
  }
  return out;
}

class lastReport : public vmtools::host_link::Channel {
 public:
  vmcommon::Result<void> Send(const Envelope& envelope) override {
    std::lock_guard lock(mutex);
    last = envelope;
    return vmcommon::Ok();
  }
  Envelope Last() {
    std::lock_guard lock(mutex);
    return last;
  }

 private:
  std::mutex mutex;
  Envelope last;
};

// Peak resident memory of this process so far, in bytes.
long peakRss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
  return usage.ru_maxrss;
#else
  return usage.ru_maxrss * 1024;
#endif
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `bash -c 'head -c N /dev/zero' | cat > file`, timed from spawn to exit.
FILE* complaints = stderr;

double runBaseline(const std::string& command) {
  std::vector<std::string> args = {"/bin/bash", "-c", command};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ) != 0) {
    fmt::print(complaints, "cannot start the baseline\n");
    std::exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const long long bytes = argc > 1 ? std::atoll(argv[1]) : 1073741824LL;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  char dirName[] = "/tmp/kivo-userdata-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dirName);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::unsetenv("KIVO_USERDATA_TIMEOUT");
  // The agent's own log lines (its standard error) would only interleave with the figures; this
  // program's complaints keep the real standard error.
  complaints = ::fdopen(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0), "w");
  ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);

  vmtools::agent::ToolsConfig config;
  config.userdataSentinelPath = dir + "/userdata-done";
  config.userdataLogPath = dir + "/log/userdata.log";
  vmcommon::CancelSource stop;
  auto channel = std::make_shared<lastReport>();
  vmtools::agent::Tools tools(stop.Token(), vmtools::utils::EnvData{}, "bench", channel, config);

  const auto runAgent = [&](long long count) {
    std::filesystem::remove(config.userdataSentinelPath);
    std::filesystem::remove(config.userdataLogPath);
    boost::json::value payload = {{"script", base64(fmt::format("head -c {} /dev/zero\n", count))}};
    const auto start = Clock::now();
    tools.processUserdata(payload);
    const double took = seconds(Clock::now() - start);
    const Envelope report = channel->Last();
    if (report.Message != "success" || !report.Response ||
        static_cast<long long>(report.Response->at("output").size()) !=
            std::min<long long>(count, 4096)) {
      fmt::print(complaints, "the run did not succeed: {}\n", report.Message);
      std::exit(2);
    }
    return took;
  };

  const long initial = peakRss();
  runAgent(4096);  // first-use costs (thread stacks, library set-up), shown apart
  const long before = peakRss();

  const std::string baselineFile = dir + "/baseline.out";
  const std::string baselineCommand =
      fmt::format("bash -c 'head -c {} /dev/zero' | cat > {}", bytes, baselineFile);
  std::vector<double> agent;
  std::vector<double> baseline;
  for (int i = 0; i < runs; ++i) {
    // Dirty pages of the previous run would otherwise be written back during the next one.
    ::sync();
    agent.push_back(runAgent(bytes));
    const auto logSize = std::filesystem::file_size(config.userdataLogPath);
    std::filesystem::remove(config.userdataLogPath);
    ::sync();
    std::filesystem::remove(baselineFile);
    baseline.push_back(runBaseline(baselineCommand));
    std::filesystem::remove(baselineFile);
    fmt::print("run {}: agent {:.3f} s (log {} bytes), bash | cat {:.3f} s\n", i + 1, agent.back(),
               logSize, baseline.back());
  }
  const long growth = peakRss() - before;
  std::filesystem::remove_all(dir);

  const double ratio = median(agent) / median(baseline);
  fmt::print("output {} bytes, {} runs\n", bytes, runs);
  fmt::print("median agent {:.3f} s, median bash | cat {:.3f} s, ratio {:.3f} (budget 1.25)\n",
             median(agent), median(baseline), ratio);
  fmt::print("agent peak RSS {:.1f} MiB before any run, {:.1f} KiB more after a 4 KiB run\n",
             static_cast<double>(initial) / (1024 * 1024),
             static_cast<double>(before - initial) / 1024);
  fmt::print("agent peak RSS growth over the measured runs {:.1f} KiB (budget 2048 KiB)\n",
             static_cast<double>(growth) / 1024);
  return ratio <= 1.25 && growth <= 2 * 1024 * 1024 ? 0 : 1;
}
