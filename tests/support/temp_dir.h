#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// A fresh folder, under /tmp unless told otherwise, removed with everything in it. Path() is
// empty when the folder could not be made.
class TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& Path() const { return path; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }

  // Writes a file (mode 0755 when `executable`, else 0644), creating its folders; returns its
  // path, which most callers do not need.
  std::string Write(  // NOLINT(modernize-use-nodiscard)
      const std::string& name, std::string_view content, bool executable = false) const;

 private:
  std::string path;
};

}  // namespace testkit
