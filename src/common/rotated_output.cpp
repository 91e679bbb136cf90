#include "rotated_output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace vmcommon {
namespace {

using Clock = std::chrono::steady_clock;

struct followedFile {
  std::vector<int> fds;  // standard output, error, or both when they share one file
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex followMutex;
// Guarded by followMutex.
std::vector<followedFile> followed;
std::atomic<bool> following{false};
std::atomic<int64_t> checkIntervalNs{0};
std::atomic<int64_t> nextCheckNs{0};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The path that an open descriptor was opened with.
std::optional<std::string> pathOf(int fd) {
#ifdef __APPLE__
  std::array<char, PATH_MAX> buffer{};
  if (::fcntl(fd, F_GETPATH, buffer.data()) != 0) {
    return std::nullopt;
  }
  return std::string(buffer.data());
#else
  std::array<char, PATH_MAX> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<size_t>(n));
#endif
}

void reopenIfRotated(followedFile& file) {
  struct stat now {};
  if (::stat(file.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
      (now.st_dev == file.device && now.st_ino == file.inode)) {
    return;
  }
  UniqueFd fresh(::open(file.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fresh || ::fstat(fresh.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return;
  }
  // dup2 replaces the descriptor in one step: a write in another thread goes to the old file or
  // to the new one, whole.
  for (const int fd : file.fds) {
    ::dup2(fresh.Get(), fd);
  }
  file.device = opened.st_dev;
  file.inode = opened.st_ino;
}

}  // namespace

void FollowRotatedOutput(std::chrono::nanoseconds checkInterval) {
  std::lock_guard lock(followMutex);
  followed.clear();
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    bool shared = false;
    for (followedFile& file : followed) {
      if (file.device == st.st_dev && file.inode == st.st_ino) {
        file.fds.push_back(fd);
        shared = true;
      }
    }
    if (shared) {
      continue;
    }
    if (auto path = pathOf(fd)) {
      followed.push_back(followedFile{{fd}, std::move(*path), st.st_dev, st.st_ino});
    }
  }
  checkIntervalNs.store(checkInterval.count());
  nextCheckNs.store(nowNs() + checkInterval.count());
  following.store(!followed.empty());
}

void CheckRotatedOutput() {
  if (!following.load(std::memory_order_relaxed)) {
    return;
  }
  const int64_t now = nowNs();
  if (now < nextCheckNs.load(std::memory_order_relaxed)) {
    return;
  }
  // A writer that finds the check in progress writes on: it is never held up by another's check.
  std::unique_lock lock(followMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  nextCheckNs.store(now + checkIntervalNs.load());
  for (followedFile& file : followed) {
    reopenIfRotated(file);
  }
}

}  // namespace vmcommon
