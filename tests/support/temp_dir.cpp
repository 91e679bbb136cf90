/*
 * Makes a uniquely named folder, writes files into it and deletes the whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "support/files.h"

namespace testkit {

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp fills in the X's in place, so the pattern itself becomes the folder's name; it is kept
  // only on success.
  std::string pattern = (parent / "kivo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) {
    path = pattern;
  }
}

TempDir::~TempDir() {
  if (!path.empty()) {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

std::string TempDir::Write(const std::string& name, std::string_view content,
                           bool executable) const {
  std::string file = path + "/" + name;
  WriteFile(file, content);
  ::chmod(file.c_str(), executable ? 0755 : 0644);
  return file;
}

}  // namespace testkit
