#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vmtools::utils {

// The directory part of a path: "/var/log/kivo" for "/var/log/kivo/userdata.log", "." for a
// bare name.
std::string DirName(const std::string& path);

// Creates `path` and its missing parents with `mode` (less the umask); existing directories
// are fine. Errors name the element at fault: mkdir /a/b: not a directory. Walks forward, so
// a path of many elements costs no stack.
vmcommon::Result<void> MkdirAll(const std::string& path, mode_t mode);

// `count` random decimal digits from the system's cryptographic source.
vmcommon::Result<std::string> RandomDigits(int count);

// A new file, open for writing, and its path.
struct UniqueFile {
  vmcommon::UniqueFd Fd;
  std::string Path;
};

// Creates `prefix` + 19 random digits + `suffix` exclusively, mode 0600, never following a
// link. A name that exists already is never reused: another is drawn.
vmcommon::Result<UniqueFile> CreateUniqueFile(const std::string& prefix, const std::string& suffix);

// How far a flush takes the data.
enum class Flush {
  // fsync: on macOS the data reaches the drive, but may still sit in its cache when the power
  // goes.
  ToDrive,
  // Through the drive's cache as well: on macOS fcntl(F_FULLFSYNC), with fsync where the file
  // system refuses that; elsewhere fsync, which flushes the drive's cache already.
  ThroughDriveCache,
};

// The platform's flush through the drive's cache: fcntl(fd, F_FULLFSYNC) on macOS. Elsewhere it
// fails with ENOTSUP, and fsync serves.
int PlatformFullSync(int fd);

// Flushes `fd` as `flush` says: 0, or -1 with errno set. `fullSync` is the flush through the
// drive's cache (tests give the platform's answers); when it fails, for a file system that does
// not support it, fsync is used instead.
int SyncFile(int fd, Flush flush, int (*fullSync)(int) = PlatformFullSync);

// Replaces the file at `path` with `content` so that a crash leaves either the old file or the
// new one, never a torn one: a temporary file beside it with the old file's mode (`newMode`
// when there was none), written, flushed and renamed over it, then the directory flushed, both
// as `flush` says. A directory that cannot be flushed is logged, not returned: the file has been
// written.
vmcommon::Result<void> WriteFileAtomically(const std::string& path, std::string_view content,
                                           mode_t newMode, Flush flush = Flush::ToDrive);

// Reads `fd` from where it stands, handing each chunk read to `take`, until the end or until
// `take` returns false. Returns 0, or the errno of the read that failed.
int ReadChunks(int fd, const std::function<bool(std::string_view)>& take);

}  // namespace vmtools::utils
