#pragma once

#include <string>

#include "common/unique_fd.h"
#include "support/scratch_file.h"

namespace testkit {

// Points a standard descriptor at a scratch file for the life of the object. The descriptor
// itself is moved, so output that bypasses stdio is caught as well; stdio's buffers are flushed
// at both ends. Captures nest: each puts back what it found.
class DescriptorCapture {
 public:
  explicit DescriptorCapture(int target);
  ~DescriptorCapture();
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;

  // Everything written so far, stdio's buffers flushed first.
  [[nodiscard]] std::string Text() const;

 private:
  const int target;
  ScratchFile file;
  vmcommon::UniqueFd saved;
};

}  // namespace testkit
