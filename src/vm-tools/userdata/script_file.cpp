/*
 * Creates a uniquely named script file, fills it and deletes it when its owning object goes away.
 * createUserdataScriptFile returns the open descriptor and the path as one object. WriteAndClose
 * uses up the descriptor, so a second call would have none to write to, while the path stays for
 * the destructor.
 */
#include "userdata/script_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/eintr.h"
#include "common/format.h"
#include "common/write_all.h"
#include "utils/files.h"
#include "utils/settings.h"

namespace vmtools::userdata {
using vmcommon::Error;
using vmcommon::PathErrorText;
using vmcommon::Result;

scopedTempFile::scopedTempFile(vmcommon::UniqueFd file, std::string filePath)
    : fd(std::move(file)), path(std::move(filePath)) {}

// std::exchange empties the source's path, so its destructor skips the unlink and the file lives
// on with the new object.
scopedTempFile::scopedTempFile(scopedTempFile&& other) noexcept
    : fd(std::move(other.fd)), path(std::exchange(other.path, std::string())) {}

scopedTempFile::~scopedTempFile() {
  fd.Reset();
  if (!path.empty()) {
    ::unlink(path.c_str());
  }
}

Result<void> scopedTempFile::WriteAndClose(std::string_view content) {
  Result<void> written = vmcommon::WriteAll(fd.Get(), content, path);
  // The mode changes only after a complete write; fchmod on the open file cannot be redirected
  // to another file by a rename in the directory.
  std::optional<Error> modeError;
  // The error is built here because the close below may overwrite errno.
  if (written && ::fchmod(fd.Get(), 0700) != 0) {
    modeError = Error(PathErrorText("chmod", path, errno));
  }
  // Runs even after a failed write; Release gives up ownership, so the destructor does not close
  // the same descriptor again.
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
  std::string dir = utils::TempDir();
  if (dir.empty()) {
    dir = "/tmp";
  }
  if (dir.back() != '/') {
    dir.push_back('/');
  }
  auto created = utils::CreateUniqueFile(dir + "kivo-userdata-", ".sh");
  if (!created) {
    return created.error();
  }
  return scopedTempFile(std::move(created->Fd), std::move(created->Path));
}

}  // namespace vmtools::userdata
