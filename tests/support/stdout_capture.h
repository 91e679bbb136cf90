#pragma once

#include <unistd.h>

#include "support/descriptor_capture.h"

namespace testkit {

// Points descriptor 1 at a scratch file for the life of the object.
class StdoutCapture : public DescriptorCapture {
 public:
  StdoutCapture() : DescriptorCapture(STDOUT_FILENO) {}
};

}  // namespace testkit
