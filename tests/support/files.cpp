/*
 * Small file helpers for tests that report failure through empty or zero results, so a test's own
 * expectations reveal it.
 */
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace testkit {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadDescriptor(int fd) {
  std::string out;
  char buffer[4096];
  // pread with its own offset leaves the descriptor's position untouched, so a writer sharing it
  // is not disturbed.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  // A file with mode 0000 also gives 0, just like a missing one.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace testkit
