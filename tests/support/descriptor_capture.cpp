#include "support/descriptor_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testkit {

// A capture that cannot be set up shows as text missing from Text(), so the calls' results are
// left to the tests' expectations.
DescriptorCapture::DescriptorCapture(int fd) : target(fd) {
  (void)std::fflush(nullptr);
  saved.Reset(::fcntl(target, F_DUPFD_CLOEXEC, 0));
  (void)::dup2(file.Fd(), target);
}

std::string DescriptorCapture::Text() const {
  (void)std::fflush(nullptr);
  return file.Text();
}

DescriptorCapture::~DescriptorCapture() {
  (void)std::fflush(nullptr);
  (void)::dup2(saved.Get(), target);
}

}  // namespace testkit
