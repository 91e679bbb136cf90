/*
 * Ties a descriptor's close to the lifetime of one object. Moves empty the source, so a single
 * owner closes the descriptor.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace vmcommon {

// Owns one file descriptor and closes it on destruction. -1 is empty. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int descriptor) : fd(descriptor) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.fd, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int Get() const { return fd; }
  [[nodiscard]] bool Valid() const { return fd >= 0; }
  explicit operator bool() const { return Valid(); }
  // The caller must close what this returns.
  int Release() { return std::exchange(fd, -1); }
  // Closes the held descriptor before taking the new one, so `descriptor` must not be the one
  // already held.
  void Reset(int descriptor = -1) {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = descriptor;
  }

 private:
  int fd = -1;
};

}  // namespace vmcommon
