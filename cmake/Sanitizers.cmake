# KIVO_SANITIZE=address (with undefined) or thread builds the whole tree instrumented.
set(KIVO_SANITIZE "" CACHE STRING "address or thread")
if(KIVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 under ASan warns that std::regex's std::function members "may be used
    # uninitialized" (a false positive of its instrumentation); the plain build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(KIVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVO_SANITIZE must be address or thread")
endif()

# The fuzzing tree (clang) instruments every library for libFuzzer's coverage; only the
# harnesses link libFuzzer itself. UBSan's "function" check stays off there: with coverage on,
# clang 14 cannot emit its prologue data for the parts of a C++20 coroutine (the HTTP server's)
# and fails with "Cannot represent a difference across sections". The check concerns calls
# through mistyped function pointers, which the g++ ASan tree does not have either.
if(KIVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()
