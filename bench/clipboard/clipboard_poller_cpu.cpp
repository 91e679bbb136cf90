// The clipboard poller's CPU cost to the agent itself while nothing changes. Runs the agent's
// Tools object with a channel that drops everything and a trivial pbpaste first on PATH, and
// measures the process's own user and system time (its threads included, its children not: each
// pbpaste is a child) over two windows of the same length: the poller off (idle), then the poller
// on. Prints both, the passes, the pbpaste runs and the difference as a share of one core.
//
//   clipboard_poller_cpu [SECONDS [fallback|counter]]    (30 and fallback by default)
//
// fallback: the machine has no pasteboard change counter, so every pass runs pbpaste; exits 1
// when the difference is 1% of one core or more. counter: the simulated machine's pasteboard has
// one, which nothing moves, so pbpaste runs on the first pass only; exits 1 when the difference
// is above 0.05% of one core. A pass is then little more than a thread's wake-up, whose cost
// depends on the machine (in a virtual machine above all), so this mode also measures, in a
// third window before the poller starts, a thread that only wakes at the same interval: the
// floor under any poller of that interval.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/tools.h"
#include "common/cancel.h"
#include "host_link/channel.h"
#if __has_include("standin_control.h")
#include "standin_control.h"
#endif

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

// The poller's passes so far: with the counter, its reads of it (the stand-in's call list);
// without, its pbpaste runs.
std::uintmax_t passesSoFar(bool counter, std::uintmax_t pastes) {
#if __has_include("standin_control.h")
  if (counter) {
    std::uintmax_t reads = 0;
    for (const std::string& call : vmplatform::standin::Calls()) {
      reads += call == "objc_msgSend changeCount" ? 1 : 0;
    }
    return reads;
  }
#endif
  return counter ? 0 : pastes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 30);
  const std::string_view mode = argc > 2 ? argv[2] : "fallback";
  if (mode != "fallback" && mode != "counter") {
    fmt::print(stderr, "usage: clipboard_poller_cpu [SECONDS [fallback|counter]]\n");
    return 2;
  }
  const bool counter = mode == "counter";
  const double budget = counter ? 0.05 : 1.0;

  // A trivial pbpaste: the same text every time, and one byte per run to count its runs.
  char dirName[] = "/tmp/kivo-bench-clipboard-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dirName);
  const std::filesystem::path runs = dir / "runs";
  std::ofstream(dir / "pbpaste") << "#!/bin/sh\nprintf . >> '" << runs.string()
                                 << "'\nprintf 'the same text'\n";
  ::chmod((dir / "pbpaste").c_str(), 0755);
  // Set before any thread starts; the agent never changes its environment afterwards.
  const char* systemPath = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): one thread
  const std::string path = dir.string() + ":" + systemPath;
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("KIVO_MODE", "agent", 1);
  if (counter) {
    // A pasteboard whose change counter (the size of this empty file) nothing moves.
    std::ofstream(dir / "changes");
    std::ofstream(dir / "machine.json")
        << R"({"pasteboard": {"change_count_file": ")" << (dir / "changes").string() << R"("}})";
    ::setenv("KIVO_SIM_PLATFORM", (dir / "machine.json").c_str(), 1);
  }

  vmcommon::CancelSource stop;
  auto tools =
      std::make_unique<vmtools::agent::Tools>(stop.Token(), vmtools::utils::EnvData{}, "bench",
                                              std::make_shared<vmtools::host_link::noopChannel>());
  const auto interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(tools->Config().clipboardPollInterval);

  fmt::print("clipboard poller ({}): {} s idle, {}then {} s polling every {} ms\n",
             counter ? "with the pasteboard change counter" : "fallback, no change counter",
             length.count(), counter ? fmt::format("{} s of a bare wake-up, ", length.count()) : "",
             length.count(), interval.count());
  const window idle = measure(length);
  std::optional<window> wakeFloor;
  if (counter) {
    std::atomic<bool> done{false};
    std::thread waker([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(tools->Config().clipboardPollInterval);
      }
    });
    wakeFloor = measure(length);
    done = true;
    waker.join();
  }
  tools->onMessageReceived({"clipboard_init", boost::json::value(true)});
  const window polling = measure(length);
  stop.Cancel();
  tools->WaitForHandlers();
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(runs, ec);
  const std::uintmax_t pastes = ec ? 0 : size;
  const std::uintmax_t passCount = passesSoFar(counter, pastes);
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
  if (wakeFloor) {
    fmt::print(
        "  wake-up floor: {:8.1f} ms CPU ({:.3f}% of one core), a thread that only wakes"
        " every {} ms\n",
        ms(wakeFloor->own), share(wakeFloor->own), interval.count());
  }
  fmt::print(
      "  polling:  agent {:8.1f} ms CPU ({:.3f}% of one core), {} passes, {:.1f} us each,"
      " {} pbpaste runs; pbpaste children {:.1f} ms (not counted)\n",
      ms(polling.own), share(polling.own), passCount, perPass, pastes, ms(polling.children));
  const bool met = counter ? above <= budget : above < budget;
  fmt::print("  poller above idle: {:.3f}% of one core; budget {} {}%: {}\n", above,
             counter ? "<=" : "<", budget, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
