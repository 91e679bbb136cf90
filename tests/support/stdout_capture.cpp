#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testkit {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  saved.Reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  ::dup2(file.Fd(), STDOUT_FILENO);
}

std::string StdoutCapture::Text() const {
  std::fflush(stdout);
  return file.Text();
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved.Get(), STDOUT_FILENO);
}

}  // namespace testkit
