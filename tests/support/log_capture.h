#pragma once

#include <unistd.h>

#include <string>

#include "support/scratch_file.h"
#include "support/text.h"
#include "utils/log.h"

namespace testkit {

// Sends the agent's plain log to a scratch file for the life of the object.
class LogCapture {
 public:
  LogCapture() { vmtools::utils::SetLogDescriptor(file.Fd()); }
  ~LogCapture() { vmtools::utils::SetLogDescriptor(STDERR_FILENO); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  [[nodiscard]] std::string Text() const { return file.Text(); }
  // The log with each entry's "YYYY/MM/DD HH:MM:SS " stamp removed.
  [[nodiscard]] std::string Unstamped() const { return testkit::Unstamped(Text()); }

 private:
  ScratchFile file;
};

}  // namespace testkit
