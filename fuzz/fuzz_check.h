#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"

// What every harness shares: a check that stops the run with a message (libFuzzer then saves the
// input that broke it), and the small text predicates the harnesses assert.
namespace kivofuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const vmcommon::DecodedRune rune = vmcommon::DecodeRune(text.substr(i));
    if (!rune.valid) {
      return false;
    }
    i += rune.length;
  }
  return true;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kivofuzz

#define FUZZ_CHECK(condition)                           \
  do {                                                  \
    if (!(condition)) {                                 \
      ::kivofuzz::Fail(__FILE__, __LINE__, #condition); \
    }                                                   \
  } while (false)
