// The clipboard poller's CPU cost to the agent itself. Runs the agent's Tools object with a
// channel that drops everything and a trivial pbpaste first on PATH, and measures the process's
// own user and system time (its threads included, its children not: each pbpaste is a child)
// over two windows of the same length: the poller off (idle), then the poller on. Prints both,
// the number of passes and the difference as a share of one core; exits 1 when the difference
// is 1% of one core or more.
//
//   clipboard_poller_cpu [SECONDS]    (30 by default)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include "common/cancel.h"
#include <string>
#include <thread>

#include "vm/channel.h"
#include "vm/tools.h"

namespace {

using std::chrono::microseconds;

microseconds total(const rusage& usage) {
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

microseconds cpuTime(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return total(usage);
}

struct window {
  microseconds own;       // RUSAGE_SELF: the agent's threads
  microseconds children;  // RUSAGE_CHILDREN: the pbpaste runs reaped meanwhile
};

window measure(std::chrono::seconds length) {
  const microseconds own = cpuTime(RUSAGE_SELF);
  const microseconds children = cpuTime(RUSAGE_CHILDREN);
  std::this_thread::sleep_for(length);
  return {cpuTime(RUSAGE_SELF) - own, cpuTime(RUSAGE_CHILDREN) - children};
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 30);

  // A trivial pbpaste: the same text every time, and one byte per run to count the passes.
  char dirName[] = "/tmp/kivo-bench-clipboard-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dirName);
  const std::filesystem::path passes = dir / "passes";
  std::ofstream(dir / "pbpaste") << "#!/bin/sh\nprintf . >> '" << passes.string()
                                 << "'\nprintf 'the same text'\n";
  ::chmod((dir / "pbpaste").c_str(), 0755);
  // Set before any thread starts; the agent never changes its environment afterwards.
  const std::string path = dir.string() + ":" + std::getenv("PATH");  // NOLINT
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("KIVO_MODE", "agent", 1);

  vmcommon::CancelSource stop;
  auto tools =
      std::make_unique<vmtools::vm::Tools>(stop.Token(), vmtools::utils::EnvData{}, "bench");
  tools->SetChannel(std::make_shared<vmtools::vm::noopChannel>());
  const auto interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(tools->Config().clipboardPollInterval);

  fmt::print("clipboard poller: {} s idle, then {} s polling every {} ms\n", length.count(),
             length.count(), interval.count());
  const window idle = measure(length);
  tools->onMessageReceived({"clipboard_init", boost::json::value(true)});
  const window polling = measure(length);
  stop.Cancel();
  tools->WaitForHandlers();
  std::error_code ec;
  const auto passCount = std::filesystem::file_size(passes, ec);
  std::filesystem::remove_all(dir, ec);

  const auto share = [&](microseconds cpu) {
    return 100.0 * static_cast<double>(cpu.count()) /
           static_cast<double>(microseconds(length).count());
  };
  const auto ms = [](microseconds cpu) { return static_cast<double>(cpu.count()) / 1000.0; };
  const double above = share(polling.own) - share(idle.own);
  const double perPass = passCount == 0 ? 0
                                        : static_cast<double>((polling.own - idle.own).count()) /
                                              static_cast<double>(passCount);
  fmt::print("  idle:     agent {:8.1f} ms CPU ({:.3f}% of one core)\n", ms(idle.own),
             share(idle.own));
  fmt::print(
      "  polling:  agent {:8.1f} ms CPU ({:.3f}% of one core), {} passes, {:.0f} us each;"
      " pbpaste children {:.1f} ms (not counted)\n",
      ms(polling.own), share(polling.own), passCount, perPass, ms(polling.children));
  fmt::print("  poller above idle: {:.3f}% of one core; budget < 1%: {}\n", above,
             above < 1.0 ? "met" : "MISSED");
  return above < 1.0 ? 0 : 1;
}
