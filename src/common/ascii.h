#pragma once

#include <string_view>

// ASCII case, for the protocol's names that compare without regard to case (header names, JSON
// member names): only A to Z fold, every other byte stays as it is.
namespace vmcommon {

// `c` with A to Z lowered; any other character unchanged. Takes char, unsigned char or
// char32_t and returns the same type.
template <class Char>
constexpr Char AsciiLower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same once A to Z are lowered in both.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace vmcommon
