#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

// The temporary file that holds the decoded script while it runs.
namespace vmtools::userdata {

// The temporary script file: removed when this object goes away.
class scopedTempFile {
 public:
  scopedTempFile() = default;
  scopedTempFile(vmcommon::UniqueFd fd, std::string path);
  scopedTempFile(scopedTempFile&& other) noexcept;
  scopedTempFile& operator=(scopedTempFile&&) = delete;
  scopedTempFile(const scopedTempFile&) = delete;
  scopedTempFile& operator=(const scopedTempFile&) = delete;
  ~scopedTempFile();

  [[nodiscard]] const std::string& Path() const { return path; }
  // Writes all of `content`, makes the file executable by its owner and closes it. The first
  // failure of write, close and mode change, in that order, is the error.
  vmcommon::Result<void> WriteAndClose(std::string_view content);

 private:
  vmcommon::UniqueFd fd;
  std::string path;
};

// Creates "kivo-userdata-<digits>.sh" in TMPDIR (or /tmp when it is unset or empty),
// exclusively, mode 0600. A name that exists already is never reused: another is drawn.
vmcommon::Result<scopedTempFile> createUserdataScriptFile();

}  // namespace vmtools::userdata
