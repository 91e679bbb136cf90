# Boost.JSON and Boost.URL compiled from their headers, one source file each, under the names of
# Boost's own targets, wherever Debian's compiled libraries do not fit the build:
# - against libc++ (make test-libcxx), since those are built against libstdc++;
# - under a sanitizer, since they are not instrumented. ThreadSanitizer would not see the
#   reference counts of a value's shared storage drop inside them and would report the thread
#   that frees a message's last value as racing with the reader that let go of it first.
function(kivo_boost_from_source)
  find_package(Boost 1.81 REQUIRED CONFIG)
  foreach(component json url)
    add_library(kivo_boost_${component} STATIC ${CMAKE_SOURCE_DIR}/cmake/boost/boost_${component}.cpp)
    target_link_libraries(kivo_boost_${component} PUBLIC Boost::headers)
    add_library(Boost::${component} ALIAS kivo_boost_${component})
  endforeach()
endfunction()
