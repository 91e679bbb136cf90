#include "support/process.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"

namespace testkit {
namespace fs = std::filesystem;

namespace {

// The entries of a /proc folder, however many; 0 also when it cannot be read.
int entriesOf(const fs::path& folder) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// Calls `visit` with each process /proc lists.
void forEachProcess(const std::function<void(pid_t, const ProcessStat&)>& visit) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (const auto stat = ReadProcessStat(pid)) {
      visit(pid, *stat);
    }
  }
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // pid (comm) state ppid pgrp session tty_nr ...; comm may hold blanks and parentheses.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(paren + 1));
  ProcessStat stat;
  if (!(fields >> stat.State >> stat.Parent >> stat.Group >> stat.Session >> stat.Terminal)) {
    return std::nullopt;
  }
  return stat;
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return true;
  }
  const auto stat = ReadProcessStat(pid);
  return !stat || stat->State == 'Z';
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  forEachProcess([&](pid_t pid, const ProcessStat& stat) {
    if (stat.Parent == parent) {
      children.push_back(pid);
    }
  });
  return children;
}

std::vector<pid_t> LiveGroupMembers(pid_t group) {
  std::vector<pid_t> live;
  forEachProcess([&](pid_t pid, const ProcessStat& stat) {
    if (stat.Group == group && stat.State != 'Z') {
      live.push_back(pid);
    }
  });
  return live;
}

int ThreadCount() {
  // A sanitizer's runtime starts a thread of its own with the process's first new thread; one
  // thread started and joined up front keeps it out of the differences tests take.
  static const bool runtimeThreadsStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadsStarted;
  return fs::is_directory("/proc/self/task") ? entriesOf("/proc/self/task") : -1;
}

int OpenDescriptors(pid_t pid) { return entriesOf(fs::path("/proc") / std::to_string(pid) / "fd"); }

}  // namespace testkit
