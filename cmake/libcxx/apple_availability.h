// Included before every source of the libc++ build (cmake/Libcxx.cmake). Apple's libc++ marks
// std::to_chars of floating-point values unavailable before macOS 13.3, and the agent targets 12;
// LLVM's headers carry that markup only when compiling for Apple. Declaring the overloads here
// first, with the same mark, makes each use an error here too: later declarations inherit it.
// Only the two types the declarations name are pulled in, so a source that forgets <charconv>
// still fails to compile.
#pragma once

#include <__charconv/chars_format.h>
#include <__charconv/to_chars_result.h>

#define KIVO_APPLE_UNAVAILABLE \
  __attribute__((unavailable("Apple's libc++ has it from macOS 13.3; the agent targets 12")))

_LIBCPP_BEGIN_NAMESPACE_STD
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, float);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, double);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, long double);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, float, chars_format);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, double, chars_format);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, long double, chars_format);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, float, chars_format, int);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, double, chars_format, int);
KIVO_APPLE_UNAVAILABLE to_chars_result to_chars(char*, char*, long double, chars_format, int);
_LIBCPP_END_NAMESPACE_STD

#undef KIVO_APPLE_UNAVAILABLE
