#pragma once

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace testkit {

// An unnamed file under /tmp, open for reading and writing, gone with the object: where a test
// points a log or standard output and reads back what was written.
class ScratchFile {
 public:
  ScratchFile();

  [[nodiscard]] int Fd() const { return fd.Get(); }
  // Everything written so far.
  [[nodiscard]] std::string Text() const;
  // The text cut at its line feeds, without them; a last line without one counts.
  [[nodiscard]] std::vector<std::string> Lines() const;

 private:
  vmcommon::UniqueFd fd;
};

}  // namespace testkit
