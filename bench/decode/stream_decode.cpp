// The host stream reader's speed on large messages. A child process (cat) writes N vm_userdata
// messages of SIZE bytes of base64 each into a socketpair; the agent's serialChannel reads and
// decodes them. The figure is the decoding rate of the second and later messages (warm), and
// the reader's peak memory growth against one message's size. Python's json.loads on the same
// bytes is the anchor.
//
//   stream_decode [MIB] [MESSAGES]    (64 MiB and 4 messages by default)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host_link/channel.h"
#include "utils/exec.h"
#include "utils/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::atol(line.c_str() + std::string_view(field).size());
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  const int messages = argc > 2 ? std::stoi(argv[2]) : 4;
  const size_t size = mib << 20;

  const std::string file = "/tmp/kivo-stream-decode.json";
  {
    std::string script(size, 'A');
    for (size_t i = 0; i < size; i += 64) {
      script[i] = static_cast<char>('a' + (i / 64) % 26);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < messages; ++i) {
      out << R"({"action":"vm_userdata","data":{"deployment_id":"bench","script":")" << script
          << R"("}})";
    }
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return 1;
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Clock::time_point> times;
  const long baseHwm = statusKiB("VmHWM:");
  vmtools::host_link::serialChannel channel(vmcommon::UniqueFd{fds[0]}, "bench",
                                            std::chrono::seconds(1));
  vmcommon::CancelSource ctx;
  channel.Start(ctx.Token(), [&](vmtools::host_link::KivoEngineMessage) {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
    arrived.notify_all();
  });

  vmtools::utils::SpawnOptions cat;
  cat.path = "/bin/cat";
  cat.argv = {"cat", file};
  cat.stdoutFd = fds[1];
  const auto start = Clock::now();
  auto pid = vmtools::utils::Spawn(cat);
  ::close(fds[1]);
  if (!pid) {
    return 1;
  }
  (void)vmtools::utils::WaitForExit(*pid);
  channel.Join();
  const long peakHwm = statusKiB("VmHWM:");
  if (times.size() != static_cast<size_t>(messages)) {
    fmt::print(stderr, "only {} of {} messages arrived\n", times.size(), messages);
    return 1;
  }
  std::vector<double> rates;
  for (size_t i = 1; i < times.size(); ++i) {
    const double seconds = std::chrono::duration<double>(times[i] - times[i - 1]).count();
    rates.push_back(static_cast<double>(size) / 1e6 / seconds);
  }
  std::sort(rates.begin(), rates.end());
  const double ours = rates[rates.size() / 2];
  (void)start;

  const std::string python =
      "import json,sys,time\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "n=int(sys.argv[2]); one=len(d)//n; r=[]\n"
      "for i in range(n):\n"
      "  m=d[i*one:(i+1)*one]; t=time.perf_counter(); json.loads(m); "
      "r.append(time.perf_counter()-t)\n"
      "  del m\n"
      "r=sorted(r[1:]); print(one/1e6/r[len(r)//2], one/1e6/r[-1], one/1e6/r[0])\n";
  const auto py = vmtools::utils::Exec("python3", {"-c", python, file, std::to_string(messages)});
  // Median, slowest and fastest of python's warm messages.
  double anchor = 0;
  double anchorMin = 0;
  double anchorMax = 0;
  if (py.ExitCode == 0) {
    std::istringstream(py.Stdout) >> anchor >> anchorMin >> anchorMax;
  }
  const double peakRatio =
      static_cast<double>(peakHwm - baseHwm) * 1024 / static_cast<double>(size);
  fmt::print(
      "stream_decode ours_mb_s={:.0f} python_mb_s={:.0f} ratio={:.2f} peak_over_message={:.2f} "
      "ours_min={:.0f} ours_max={:.0f} python_min={:.0f} python_max={:.0f}\n",
      ours, anchor, anchor > 0 ? ours / anchor : 0, peakRatio, rates.front(), rates.back(),
      anchorMin, anchorMax);
  ::unlink(file.c_str());
  return 0;
}
