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
