# kivo_test_flags(<target>): how test code compiles (the tests, their kit, the fuzzers' corpus
# replays). With less optimization than the product it tests (-O1 after the build type's -O2): at
# -O2 a test source with GoogleTest's and GMock's templates costs twice the compile time, and the
# tests' own code is never what is measured. Their debug information is line tables only (-g1,
# enough for a sanitizer's or a debugger's backtrace): full information for GoogleTest's templates
# costs a test source another third.
function(kivo_test_flags target)
  kivo_warnings(${target})
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()
