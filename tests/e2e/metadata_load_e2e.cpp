// The metadata API of the real daemon under load and out of descriptors, end to end: wrk and
// hand-made connections inside the agent's network namespace, against 169.254.169.254:80; the
// agent's descriptors, memory and processor time read from /proc.
//
// KIVO_LOAD_SECONDS sets how long wrk runs (default 10; 60 for the long run).

// GCC 12 with AddressSanitizer sees std::regex's std::function members as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scoped_limit.h"
#include "support/wire_texts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::EmptyInitializeReply;
using testkit::Eventually;
using testkit::HttpClient;
using testkit::OpenDescriptors;
using testkit::ScopedLimit;
using vmcommon::UniqueFd;

const std::string zoneMetadataReply =
    R"({"action":"vm_metadata","data":{"region":"eu-west-1","zone":"b"}})";
constexpr std::string_view regionRequest =
    "GET /metadata/region HTTP/1.1\r\nHost: 169.254.169.254\r\n\r\n";
constexpr std::string_view regionBody = R"({"value":"eu-west-1"})";

int loadSeconds() {
  const char* text = std::getenv("KIVO_LOAD_SECONDS");  // NOLINT(concurrency-mt-unsafe)
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// ---- the agent as /proc shows it

fs::path procOf(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The value of a "Name:   value kB" line of /proc/PID/status, in kB; -1 when missing.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in(procOf(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// User and system time the process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in(procOf(pid) / "stat");
  std::string line;
  std::getline(in, line);
  // pid (comm) state ppid ... utime is field 14, stime 15; comm may hold blanks.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) {
      ticks += std::atol(field.c_str());
    }
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

struct fileLimit {
  std::string Soft, Hard;
};

// The "Max open files" line of /proc/PID/limits.
fileLimit openFileLimit(pid_t pid) {
  std::ifstream in(procOf(pid) / "limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(std::string_view("Max open files").size()));
      fileLimit limit;
      words >> limit.Soft >> limit.Hard;
      return limit;
    }
  }
  return {};
}

// ---- clients inside the agent's network namespace

// A TCP connection to 169.254.169.254:80 made in the agent's network namespace: a thread of
// this process joins the namespace just to create and connect the socket, which then stays
// there whatever thread uses it. Reads time out after 10 s.
HttpClient connectInside(pid_t agent) {
  UniqueFd fd;
  std::thread([&] {
    UniqueFd ns(::open((procOf(agent) / "ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
      return;
    }
    UniqueFd connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(connecting.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    ::inet_pton(AF_INET, "169.254.169.254", &address.sin_addr);
    if (::connect(connecting.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd = std::move(connecting);
    }
  }).join();
  return HttpClient(std::move(fd));
}

// The body of the next answer; "" when none came.
std::string nextBody(HttpClient& client) {
  const auto answer = client.Read();
  return answer ? answer->Body : "";
}

// ---- wrk

struct wrkFigures {
  bool Parsed = false;
  long Requests = 0;
  double RequestsPerSecond = 0;
  long ConnectErrors = 0, ReadErrors = 0, WriteErrors = 0, Timeouts = 0;
  long Non2xx = 0;
  std::string LatencyAverage, LatencyMax, P50, P99;
};

wrkFigures parseWrk(const std::string& out) {
  wrkFigures figures;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(([0-9]+) requests in )"))) {
    return figures;
  }
  figures.Parsed = true;
  figures.Requests = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.RequestsPerSecond = std::stod(m[1]);
  }
  if (std::regex_search(
          out, m,
          std::regex(
              R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))"))) {
    figures.ConnectErrors = std::stol(m[1]);
    figures.ReadErrors = std::stol(m[2]);
    figures.WriteErrors = std::stol(m[3]);
    figures.Timeouts = std::stol(m[4]);
  }
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: ([0-9]+))"))) {
    figures.Non2xx = std::stol(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(Latency\s+(\S+)\s+(\S+)\s+(\S+))"))) {
    figures.LatencyAverage = m[1];
    figures.LatencyMax = m[3];
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) {
    figures.P50 = m[1];
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) {
    figures.P99 = m[1];
  }
  return figures;
}

// Counts the line feeds of a file, however large.
long countLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  long lines = 0;
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    lines += std::count(buffer.begin(), buffer.begin() + in.gcount(), '\n');
  }
  return lines;
}

// The request log from line `from` on: how many lines, and how many distinct client ports
// ("from 169.254.169.254:PORT - ") they name, that is, how many connections were answered.
struct requestLog {
  long Lines = 0;
  size_t Clients = 0;
};
requestLog readRequestLog(const fs::path& file, long from) {
  std::ifstream in(file, std::ios::binary);
  std::set<std::string> ports;
  requestLog log;
  long index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    if (index < from) {
      continue;
    }
    ++log.Lines;
    const size_t at = line.find(" from ");
    const size_t end = line.find(" - ", at);
    const size_t colon = line.rfind(':', end);
    if (at != std::string::npos && end != std::string::npos && colon != std::string::npos) {
      ports.insert(line.substr(colon + 1, end - colon - 1));
    }
  }
  log.Clients = ports.size();
  return log;
}

// Waits until the service answers in the agent's namespace.
bool serving(pid_t agent) {
  return Eventually(
      [&] {
        HttpClient c = connectInside(agent);
        return c.Connected() && c.SendRaw(regionRequest) && nextBody(c) == regionBody;
      },
      10s);
}

// wrk inside the agent's namespaces against GET /metadata/region, with the peak of the agent's
// open descriptors while it ran.
struct loadRun {
  wrkFigures Figures;
  std::string Output;
  std::chrono::nanoseconds Took{};
  int PeakDescriptors = 0;
};
loadRun runWrk(const e2e::AgentRun& run, int connections, int seconds) {
  loadRun result;
  std::atomic<bool> loading = true;
  std::atomic<int> peak = 0;
  std::thread sampler([&] {
    while (loading) {
      peak = std::max(peak.load(), OpenDescriptors(run.Pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // wrk's default of 2 s would count the answers a loaded machine delays as errors; the
  // latencies it reports show the delays.
  const auto wrk = run.RunInside({"wrk", "-t2", "-c" + std::to_string(connections),
                                  "-d" + std::to_string(seconds) + "s", "--timeout", "10s",
                                  "--latency", "http://169.254.169.254/metadata/region"});
  result.Took = std::chrono::steady_clock::now() - start;
  loading = false;
  sampler.join();
  result.Figures = parseWrk(wrk.Stdout);
  result.Output = wrk.Stdout + wrk.Stderr;
  result.PeakDescriptors = peak;
  return result;
}

// Resident memory is not comparable in a sanitizer's build: its allocator keeps freed memory
// on purpose.
constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

TEST(MetadataLoadE2e, ThousandConnectionsAtOnceAndTheAgentReturnsToIdle) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    GTEST_SKIP() << "wrk is not installed (scripts/install-deps.sh installs it)";
  }
  constexpr int connections = 1000;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < connections + 100) {
    GTEST_SKIP() << "the hard limit of open files (" << own.rlim_max << ") is below "
                 << connections + 100 << ", which wrk and the agent need";
  }
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", zoneMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  {
    // The agent starts with the soft limit of a macOS launchd job, 256 descriptors, and makes
    // room for its connections itself. wrk gets the hard limit.
    const ScopedLimit launchdDefault(RLIMIT_NOFILE, 256);
    ASSERT_TRUE(launchdDefault.Ok());
    ASSERT_TRUE(run.Start());
  }
  const ScopedLimit forWrk(RLIMIT_NOFILE, own.rlim_max);
  const pid_t agent = run.Pid();
  ASSERT_TRUE(serving(agent));
  const fileLimit limit = openFileLimit(agent);
  EXPECT_EQ(limit.Soft, limit.Hard) << "the agent kept the soft limit it was started with";

  // Idle, after a few requests: what the agent holds when nobody asks anything.
  for (int i = 0; i < 20; ++i) {
    HttpClient c = connectInside(agent);
    ASSERT_TRUE(c.SendRaw(regionRequest));
    ASSERT_EQ(nextBody(c), regionBody);
  }
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
  std::this_thread::sleep_for(200ms);
  const int idleDescriptors = OpenDescriptors(agent);
  const long idleRss = statusKiB(agent, "VmRSS");
  const long logBefore = countLines(run.Work() / "agent.stdout");

  const int seconds = loadSeconds();
  const loadRun load = runWrk(run, connections, seconds);
  const wrkFigures& figures = load.Figures;
  ASSERT_TRUE(figures.Parsed) << load.Output;
  EXPECT_GE(load.Took, std::chrono::seconds(seconds));
  EXPECT_EQ(figures.ConnectErrors, 0) << load.Output;
  EXPECT_EQ(figures.ReadErrors, 0) << load.Output;
  EXPECT_EQ(figures.WriteErrors, 0) << load.Output;
  EXPECT_EQ(figures.Timeouts, 0) << load.Output;
  EXPECT_EQ(figures.Non2xx, 0) << load.Output;
  // wrk counts no error for a connection that waits, unanswered, in the listen queue all along:
  // the agent itself must have held every connection and answered on each.
  EXPECT_GE(load.PeakDescriptors, idleDescriptors + connections);
  const requestLog log = readRequestLog(run.Work() / "agent.stdout", logBefore);
  EXPECT_GE(log.Clients, static_cast<size_t>(connections));
  // One request log line per request; the last answers may have come after wrk stopped
  // counting.
  EXPECT_GE(log.Lines, figures.Requests);
  EXPECT_LE(log.Lines, figures.Requests + connections);

  // Back to idle: every connection's descriptor closed, and the memory the connections took
  // given back but for a little. Measured here: 5.1 MB idle, 12.3 MB at the peak, 5.8 MB after
  // (12.4 MB after when the allocator keeps what the connections freed).
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(agent) <= idleDescriptors; }, 10s))
      << OpenDescriptors(agent) << " descriptors open, " << idleDescriptors << " when idle";
  std::this_thread::sleep_for(500ms);
  const long peakRss = statusKiB(agent, "VmHWM");
  const long afterRss = statusKiB(agent, "VmRSS");
  if (!sanitized) {
    EXPECT_LE(afterRss, idleRss + 4 * 1024) << "kB resident; " << idleRss << " kB when idle";
  }

  // A second burst of new connections: whatever stays behind must not add up from burst to
  // burst (18 MB after two bursts when the allocator keeps freed memory).
  const loadRun again = runWrk(run, connections, 2);
  EXPECT_EQ(again.Figures.ConnectErrors + again.Figures.ReadErrors + again.Figures.WriteErrors +
                again.Figures.Timeouts + again.Figures.Non2xx,
            0)
      << again.Output;
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(agent) <= idleDescriptors; }, 10s));
  std::this_thread::sleep_for(500ms);
  const long againRss = statusKiB(agent, "VmRSS");
  if (!sanitized) {
    EXPECT_LE(againRss, afterRss + 2 * 1024) << "kB resident; " << afterRss << " kB before";
  }

  HttpClient last = connectInside(agent);
  ASSERT_TRUE(last.SendRaw(regionRequest));
  EXPECT_EQ(nextBody(last), regionBody);
  std::cout << "wrk -t2 -c" << connections << " -d" << seconds << "s: " << figures.Requests
            << " requests, " << figures.RequestsPerSecond << " requests/s; latency avg "
            << figures.LatencyAverage << ", p50 " << figures.P50 << ", p99 " << figures.P99
            << ", max " << figures.LatencyMax << "; errors: connect " << figures.ConnectErrors
            << ", read " << figures.ReadErrors << ", write " << figures.WriteErrors << ", timeout "
            << figures.Timeouts << ", non-2xx " << figures.Non2xx << "\n"
            << "agent: open files limit " << limit.Soft << "/" << limit.Hard << "; descriptors "
            << idleDescriptors << " idle, " << load.PeakDescriptors << " at the peak; RSS "
            << idleRss << " kB idle, " << peakRss << " kB at the peak, " << afterRss
            << " kB after, " << againRss << " kB after a second burst; " << log.Lines
            << " request log lines from " << log.Clients << " connections\n";
  EXPECT_EQ(run.Stop(), 0);
}

// Out of descriptors, accepting fails with EMFILE while the connections wait in the listen
// queue: the server must neither spin on the failing accept nor give up serving, and takes the
// waiting connections as soon as descriptors are free again.
TEST(MetadataLoadE2e, OutOfDescriptorsTheServerWaitsWithoutSpinning) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  run.Host().Answer("vm_metadata", zoneMetadataReply);
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  const pid_t agent = run.Pid();
  ASSERT_TRUE(serving(agent));
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
  std::this_thread::sleep_for(200ms);
  const int idle = OpenDescriptors(agent);
  constexpr int room = 8;
  const rlimit tight{.rlim_cur = static_cast<rlim_t>(idle + room),
                     .rlim_max = static_cast<rlim_t>(idle + room)};
  ASSERT_EQ(::prlimit(agent, RLIMIT_NOFILE, &tight, nullptr), 0);

  constexpr int clients = 30;
  const long linesBefore = countLines(run.Work() / "agent.stdout");
  std::vector<HttpClient> waiting;
  for (int i = 0; i < clients; ++i) {
    waiting.push_back(connectInside(agent));
    ASSERT_TRUE(waiting.back().Connected()) << i;
    ASSERT_TRUE(waiting.back().SendRaw(regionRequest)) << i;
  }
  std::this_thread::sleep_for(1s);
  int answered = 0;
  for (HttpClient& c : waiting) {
    answered += c.Readable() ? 1 : 0;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, room);

  // While the rest wait, the agent idles: a retry now and then, not a loop on the failing
  // accept (which would take a whole processor).
  const auto cpuBefore = cpuTime(agent);
  std::this_thread::sleep_for(2s);
  const auto cpuUsed = cpuTime(agent) - cpuBefore;
  EXPECT_LT(cpuUsed, 500ms);
  EXPECT_EQ(run.WaitForExit(0s), -1) << "the agent has ended";

  // Each client in turn reads its answer and leaves, which lets the next waiting one in.
  for (int i = 0; i < clients; ++i) {
    SCOPED_TRACE(i);
    const auto got = waiting[static_cast<size_t>(i)].Read();
    EXPECT_EQ(got ? got->Status : 0, 200);
    EXPECT_EQ(got ? got->Body : "", regionBody);
    waiting[static_cast<size_t>(i)].Close();
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(agent) <= idle; }, 5s));
  EXPECT_EQ(countLines(run.Work() / "agent.stdout"), linesBefore + clients);
  const std::string log = run.Stderr();
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Http Listen And Serve Error")));
  EXPECT_LT(log.size(), 4096u) << log;
  std::cout << "out of descriptors: " << answered << " of " << clients
            << " answered at once; the agent used " << cpuUsed.count()
            << " ms of processor time in 2 s of waiting\n";
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
