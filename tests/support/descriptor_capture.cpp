#include "support/descriptor_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIVO_SANITIZED 1
#endif
#endif
#ifdef KIVO_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace testkit {
namespace {

// A sanitizer writes its report to standard error when the fault happens: one raised while a
// capture holds descriptor 2 would end in the capture's unnamed file, unseen. Reports go to the
// process's first standard error instead.
void keepSanitizerReportsVisible() {
#ifdef KIVO_SANITIZED
  static const bool kept = [] {
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    }
    return true;
  }();
  (void)kept;
#endif
}

}  // namespace

// A capture that cannot be set up shows as text missing from Text(), so the calls' results are
// left to the tests' expectations.
DescriptorCapture::DescriptorCapture(int fd) : target(fd) {
  keepSanitizerReportsVisible();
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
