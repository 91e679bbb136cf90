#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/eintr.h"
#include "common/format.h"
#include "userdata_internal.h"
#include "utils/env.h"
#include "utils/log.h"

namespace vmtools::vm {
namespace {

using vmcommon::Error;
using vmcommon::PathErrorText;
using vmcommon::Result;

// Tries before giving up on finding a free name; a clash is already unlikely with 19 digits.
constexpr int nameAttempts = 10000;

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = vmcommon::RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return Error(PathErrorText("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return vmcommon::Ok();
}

}  // namespace

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string dirName(const std::string& path) {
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

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return vmcommon::Ok();
    }
    return Error(PathErrorText("mkdir", path, ENOTDIR));
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = mkdirAll(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return vmcommon::Ok();
    }
    return Error(PathErrorText("mkdir", path, err));
  }
  return vmcommon::Ok();
}

Result<std::string> randomDigits(int count) {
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

Result<void> writeFileAtomically(const std::string& path, std::string_view content,
                                 mode_t newMode) {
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
  const std::string dir = dirName(path);
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  vmcommon::UniqueFd fd;
  std::string tempPath;
  for (int attempt = 0; attempt < nameAttempts && !fd; ++attempt) {
    auto digits = randomDigits(19);
    if (!digits) {
      return digits.error();
    }
    tempPath = dir + "/." + base + ".tmp-" + *digits;
    fd.Reset(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) {
      return Error(PathErrorText("open", tempPath, errno));
    }
  }
  if (!fd) {
    return Error(PathErrorText("open", tempPath, EEXIST));
  }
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

  if (auto written = writeAll(fd.Get(), content, tempPath); !written) {
    return written;
  }
  // fchmod is not subject to the umask, so the file gets exactly the mode it had before.
  if (::fchmod(fd.Get(), mode) != 0) {
    return Error(PathErrorText("chmod", tempPath, errno));
  }
  if (vmcommon::RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) {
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
  if (!dirFd || vmcommon::RetryEintr([&] { return ::fsync(dirFd.Get()); }) != 0) {
    utils::Logf("Wrote {} but could not sync its folder: {}\n", path,
                PathErrorText(dirFd ? "sync" : "open", dir, errno));
  }
  return vmcommon::Ok();
}

scopedTempFile::scopedTempFile(vmcommon::UniqueFd file, std::string filePath)
    : fd(std::move(file)), path(std::move(filePath)) {}

scopedTempFile::scopedTempFile(scopedTempFile&& other) noexcept
    : fd(std::move(other.fd)), path(std::exchange(other.path, std::string())) {}

scopedTempFile::~scopedTempFile() {
  fd.Reset();
  if (!path.empty()) {
    ::unlink(path.c_str());
  }
}

Result<void> scopedTempFile::WriteAndClose(std::string_view content) {
  Result<void> written = writeAll(fd.Get(), content, path);
  // The mode changes only after a complete write; fchmod on the open file cannot be redirected
  // to another file by a rename in the directory.
  std::optional<Error> modeError;
  if (written && ::fchmod(fd.Get(), 0700) != 0) {
    modeError = Error(PathErrorText("chmod", path, errno));
  }
  const int closed = ::close(fd.Release());
  if (!written) {
    return written;
  }
  if (closed != 0) {
    return Error(PathErrorText("close", path, errno));
  }
  if (modeError) {
    return *modeError;
  }
  return vmcommon::Ok();
}

Result<scopedTempFile> createUserdataScriptFile() {
  std::string dir = utils::LookupEnv("TMPDIR").value_or("");
  if (dir.empty()) {
    dir = "/tmp";
  }
  if (dir.back() != '/') {
    dir.push_back('/');
  }
  std::string path;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    auto digits = randomDigits(19);
    if (!digits) {
      return digits.error();
    }
    path = dir + "kivo-userdata-" + *digits + ".sh";
    vmcommon::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      return scopedTempFile(std::move(fd), path);
    }
    if (errno != EEXIST) {
      return Error(PathErrorText("open", path, errno));
    }
  }
  return Error(PathErrorText("open", path, EEXIST));
}

}  // namespace vmtools::vm
