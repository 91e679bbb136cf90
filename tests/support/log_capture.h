#pragma once

#include <unistd.h>

#include <string>

#include "support/descriptor_capture.h"
#include "support/text.h"

namespace testkit {

// Sends the agent's plain log, the process's standard error, to a scratch file for the life of
// the object.
class LogCapture : public DescriptorCapture {
 public:
  LogCapture() : DescriptorCapture(STDERR_FILENO) {}

  // The log with each entry's "YYYY/MM/DD HH:MM:SS " stamp removed.
  [[nodiscard]] std::string Unstamped() const { return testkit::Unstamped(Text()); }
};

}  // namespace testkit
