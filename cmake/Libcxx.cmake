# The build against LLVM's libc++ instead of libstdc++ (make test-libcxx, scripts/test-libcxx.sh):
# the C++ library of Apple's toolchains, so that what the Mac's standard library lacks fails here
# too. libc++ 16, Xcode 15's, has no <stop_token> nor std::jthread, and its floating-point
# std::from_chars is deleted; its floating-point std::to_chars, unavailable before macOS 13.3 in
# Apple's headers only, is marked so by libcxx/apple_availability.h. KIVO_LIBCXX_DIR holds its
# headers (include/c++/v1) and static libraries (lib/); both replace the compiler's own for
# every target, and libc++ is linked in statically.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KIVO_LIBCXX_DIR needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()
foreach(needed include/c++/v1/version lib/libc++.a lib/libc++abi.a)
  if(NOT EXISTS ${KIVO_LIBCXX_DIR}/${needed})
    message(FATAL_ERROR "KIVO_LIBCXX_DIR: ${KIVO_LIBCXX_DIR}/${needed} is missing")
  endif()
endforeach()
message(STATUS "C++ library: libc++ of ${KIVO_LIBCXX_DIR}")
add_compile_options(-nostdinc++ "SHELL:-isystem ${KIVO_LIBCXX_DIR}/include/c++/v1"
                    "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/libcxx/apple_availability.h")
add_link_options(-nostdlib++)
# Last on every link line, after the objects and libraries that need them.
set(CMAKE_CXX_STANDARD_LIBRARIES
    "${KIVO_LIBCXX_DIR}/lib/libc++.a ${KIVO_LIBCXX_DIR}/lib/libc++abi.a -lpthread")

# GoogleTest and GMock from the sources of Debian's googletest package, with their own
# CMakeLists.txt, which names its targets GTest::gtest, GTest::gmock and GTest::gtest_main as the
# installed package does. SYSTEM: warnings of their headers are not the tests' own.
function(kivo_libcxx_gtest)
  set(googletest /usr/src/googletest)
  if(NOT EXISTS ${googletest}/CMakeLists.txt)
    message(FATAL_ERROR "${googletest} is missing (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF)
  set(BUILD_GMOCK ON)
  add_subdirectory(${googletest} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endfunction()
