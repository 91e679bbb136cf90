#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testkit {

// A capture that cannot be set up shows as text missing from Text(), so the calls' results are
// left to the tests' expectations.
StdoutCapture::StdoutCapture() {
  (void)std::fflush(stdout);
  saved.Reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  (void)::dup2(file.Fd(), STDOUT_FILENO);
}

std::string StdoutCapture::Text() const {
  (void)std::fflush(stdout);
  return file.Text();
}

StdoutCapture::~StdoutCapture() {
  (void)std::fflush(stdout);
  (void)::dup2(saved.Get(), STDOUT_FILENO);
}

}  // namespace testkit
