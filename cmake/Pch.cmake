# Most of a test's compile time goes to the same third-party headers (GoogleTest and GMock,
# Boost.JSON, fmt) and the standard library's: each target parses them once, as a precompiled
# header, instead of once per file.
option(KIVO_PCH "Precompile the heavy headers of each target" ON)

set(kivoStdHeaders <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string>
                   <string_view> <thread> <vector>)

# kivo_precompile(<target> <header>...): the standard headers above and the ones named.
function(kivo_precompile target)
  if(KIVO_PCH)
    target_precompile_headers(${target} PRIVATE ${kivoStdHeaders} ${ARGN})
  endif()
endfunction()

# kivo_precompile_reuse(<target> <from>): the precompiled header of <from> (made with
# kivo_precompile), for a target that compiles with the same options and macros.
function(kivo_precompile_reuse target from)
  if(KIVO_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Unity.cmake)
