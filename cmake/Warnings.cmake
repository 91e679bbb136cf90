# Warnings every target of the project compiles with; errors in CI.
function(kivo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast)
  # g++ 12 takes std::string's inlined copies for out-of-bounds ones (-Warray-bounds,
  # -Wstringop-overflow), at random with inlining: joining a large string, a table of strings.
  # Bounds are checked at run time by the ASan build instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/TestFlags.cmake)
