#pragma once

#include <string>

#include "common/unique_fd.h"
#include "support/scratch_file.h"

namespace testkit {

// Points descriptor 1 at a scratch file for the life of the object. The descriptor itself is
// moved, so output that bypasses stdio is caught as well; stdio's buffer is flushed at both ends.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written to standard output so far, stdio's buffer flushed first.
  [[nodiscard]] std::string Text() const;

 private:
  ScratchFile file;
  vmcommon::UniqueFd saved;
};

}  // namespace testkit
