#include "files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/eintr.h"
#include "common/format.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "log.h"

namespace vmtools::utils {

using vmcommon::Error;
using vmcommon::PathErrorText;
using vmcommon::Result;

namespace {

// Tries before giving up on finding a free name; a clash is already unlikely with 19 digits.
constexpr int nameAttempts = 10000;

}  // namespace

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  return end == 0 ? "/" : path.substr(0, end);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  // Each element in turn, the leading "/" of an absolute path being no element of its own.
  size_t next = 0;
  while (next < path.size() && path[next] == '/') {
    ++next;
  }
  do {
    next = path.find('/', next);
    const std::string prefix = path.substr(0, next == std::string::npos ? end : next);
    if (next != std::string::npos) {
      while (next < end && path[next] == '/') {
        ++next;
      }
    }
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Error(PathErrorText("mkdir", prefix, ENOTDIR));
      }
      continue;
    }
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      // Someone else may have made it since we looked.
      if (::lstat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;
      }
      return Error(PathErrorText("mkdir", prefix, err));
    }
  } while (next != std::string::npos && next < end);
  return vmcommon::Ok();
}

Result<std::string> RandomDigits(int count) {
  std::string digits;
  digits.reserve(static_cast<size_t>(count));
  unsigned char bytes[64];
  while (static_cast<int>(digits.size()) < count) {
    if (::getentropy(bytes, sizeof bytes) != 0) {
      return Error("getentropy: " + vmcommon::ErrnoText(errno));
    }
    for (unsigned char b : bytes) {
      // 250 is the largest multiple of 10 that fits a byte: rejecting the rest keeps every
      // digit equally likely.
      if (b < 250 && static_cast<int>(digits.size()) < count) {
        digits.push_back(static_cast<char>('0' + b % 10));
      }
    }
  }
  return digits;
}

Result<UniqueFile> CreateUniqueFile(const std::string& prefix, const std::string& suffix) {
  std::string path;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    auto digits = RandomDigits(19);
    if (!digits) {
      return digits.error();
    }
    path = prefix;
    path += *digits;
    path += suffix;
    vmcommon::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      return UniqueFile{std::move(fd), path};
    }
    if (errno != EEXIST) {
      return Error(PathErrorText("open", path, errno));
    }
  }
  return Error(PathErrorText("open", path, EEXIST));
}

int PlatformFullSync([[maybe_unused]] int fd) {
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC);
#else
  errno = ENOTSUP;
  return -1;
#endif
}

int SyncFile(int fd, Flush flush, int (*fullSync)(int)) {
  if (flush == Flush::ThroughDriveCache &&
      vmcommon::RetryEintr([&] { return fullSync(fd); }) == 0) {
    return 0;
  }
  return vmcommon::RetryEintr([&] { return ::fsync(fd); });
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t newMode,
                                 Flush flush) {
  mode_t mode = newMode;
  struct stat st {};
  // A link at the path is replaced like a file, and lends the new file no mode of its target's.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Error(PathErrorText("open", path, EISDIR));
    }
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
    }
  }
  const std::string dir = DirName(path);
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  auto created = CreateUniqueFile(dir + "/." + base + ".tmp-", "");
  if (!created) {
    return created.error();
  }
  // References, not a structured binding: a lambda below captures `fd`, and clang before 16
  // cannot capture a binding.
  vmcommon::UniqueFd& fd = created->Fd;
  const std::string& tempPath = created->Path;
  bool renamed = false;
  struct removeUnlessRenamed {
    const std::string& path;
    const bool& renamed;
    ~removeUnlessRenamed() {
      if (!renamed) {
        ::unlink(path.c_str());
      }
    }
  } cleanup{tempPath, renamed};

  if (auto written = vmcommon::WriteAll(fd.Get(), content, tempPath); !written) {
    return written;
  }
  // fchmod is not subject to the umask, so the file gets exactly the mode it had before.
  if (::fchmod(fd.Get(), mode) != 0) {
    return Error(PathErrorText("chmod", tempPath, errno));
  }
  if (SyncFile(fd.Get(), flush) != 0) {
    return Error(PathErrorText("sync", tempPath, errno));
  }
  if (::close(fd.Release()) != 0) {
    return Error(PathErrorText("close", tempPath, errno));
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return Error("rename " + tempPath + " " + path + ": " + vmcommon::ErrnoText(errno));
  }
  renamed = true;
  // The rename itself lives in the directory: sync it too, or a crash can undo it. The file
  // has been written all the same, so a failure here is no failure to write it.
  vmcommon::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd || SyncFile(dirFd.Get(), flush) != 0) {
    Logf("Wrote {} but could not sync its folder: {}\n", path,
         PathErrorText(dirFd ? "sync" : "open", dir, errno));
  }
  return vmcommon::Ok();
}

int ReadChunks(int fd, const std::function<bool(std::string_view)>& take) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = vmcommon::RetryEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      return errno;
    }
    if (n == 0 || !take(std::string_view(buffer, static_cast<size_t>(n)))) {
      return 0;
    }
  }
}

}  // namespace vmtools::utils
