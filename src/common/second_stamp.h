#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

namespace vmcommon {

// A text made from the current second, and made again only when the second has changed: a
// time stamp that a busy path writes many times a second. Not thread-safe; keep one per thread
// (thread_local).
class SecondStamp {
 public:
  static constexpr size_t Capacity = 40;
  // Writes the text of `second` to `out` (Capacity bytes) and returns its length.
  using Maker = size_t (*)(std::time_t second, char* out);

  constexpr explicit SecondStamp(Maker maker) : make(maker) {}

  // The text of the current second.
  std::string_view Now() { return At(std::time(nullptr)); }

  // The text of `second`; made again only when it differs from the second asked for last.
  std::string_view At(std::time_t second) {
    if (second != madeFor) {
      length = std::min(make(second, text.data()), Capacity);
      madeFor = second;
    }
    return {text.data(), length};
  }

 private:
  Maker make;
  std::optional<std::time_t> madeFor;
  std::array<char, Capacity> text{};
  size_t length = 0;
};

}  // namespace vmcommon
