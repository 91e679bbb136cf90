# fmt's implementation compiled once, as a static library the tree links in place of fmt as
# headers. As headers, every source that formats compiles fmt's whole formatting code again (about
# four seconds of each -O2 compile); linked statically with unused sections dropped, the agent
# still keeps only the code it runs. cmake/fmt/format.cpp instantiates what fmt 9 (Debian 12)
# leaves to its library; with another fmt (a Mac's Homebrew), fmt stays headers.
function(kivo_fmt)
  find_package(fmt REQUIRED)
  if(fmt_VERSION VERSION_GREATER_EQUAL 9 AND fmt_VERSION VERSION_LESS 10)
    add_library(kivo_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/fmt/format.cpp)
    get_target_property(fmtIncludes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(kivo_fmt SYSTEM PUBLIC ${fmtIncludes})
  else()
    add_library(kivo_fmt INTERFACE)
    target_link_libraries(kivo_fmt INTERFACE fmt::fmt-header-only)
  endif()
  add_library(kivo::fmt ALIAS kivo_fmt)
endfunction()
