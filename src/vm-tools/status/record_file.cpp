#include "record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "common/unique_fd.h"
#include "utils/files.h"

namespace vmtools::status {
namespace {

using vmcommon::Error;
using vmcommon::PathErrorText;

// A record is a few kilobytes; anything much larger at the path is not one.
constexpr off_t maxRecordSize = 1 << 20;

}  // namespace

// A link at the folder's path would send the writes elsewhere, and a folder that others can
// write to would let them swap the file; refused or made private to the owner.
vmcommon::Result<void> PrepareRunFolder(const std::string& dir) {
  if (auto made = utils::MkdirAll(dir, 0755); !made) {
    return made;
  }
  vmcommon::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    const int err = errno;
    // Linux says ENOTDIR, macOS ELOOP: say what it is.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error("open " + dir + ": a symbolic link, not a folder");
    }
    return Error(PathErrorText("open", dir, err));
  }
  if (::fstat(fd.Get(), &st) != 0) {
    return Error(PathErrorText("stat", dir, errno));
  }
  if (st.st_uid != ::geteuid()) {
    return Error("open " + dir + ": owned by user " + std::to_string(st.st_uid) + ", not " +
                 std::to_string(::geteuid()));
  }
  // The mode is set, not left to the umask: everyone reads the record, only the owner writes.
  if ((st.st_mode & 07777) != 0755 && ::fchmod(fd.Get(), 0755) != 0) {
    return Error(PathErrorText("chmod", dir, errno));
  }
  return vmcommon::Ok();
}

vmcommon::Result<void> WriteRecordFile(const std::string& path, std::string_view text) {
  if (auto checked = PrepareRunFolder(utils::DirName(path)); !checked) {
    return checked;
  }
  return utils::WriteFileAtomically(path, text, 0644);
}

vmcommon::Result<std::optional<std::string>> ReadRecordFile(const std::string& path) {
  // Non-blocking, so that a FIFO put at the path cannot hang the command.
  vmcommon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return Error(PathErrorText("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return Error(PathErrorText("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > maxRecordSize) {
    return Error("read " + path + ": not a status record");
  }
  std::string text;
  const int failed = utils::ReadChunks(fd.Get(), [&](std::string_view chunk) {
    text.append(chunk);
    return static_cast<off_t>(text.size()) <= maxRecordSize;
  });
  if (failed != 0) {
    return Error(PathErrorText("read", path, failed));
  }
  if (static_cast<off_t>(text.size()) > maxRecordSize) {
    return Error("read " + path + ": not a status record");
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace vmtools::status
