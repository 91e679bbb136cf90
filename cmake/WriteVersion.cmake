# cmake -DRELEASE=1.0.0 -DGIT=/usr/bin/git -DSOURCE_DIR=... -DOUTPUT=.../build_version.h -P
# WriteVersion.cmake: writes the header that defines KIVO_BUILD_VERSION, and leaves the file (and
# its time) alone when it already says the same, so that nothing is rebuilt for nothing.
set(revision "unknown")
if(GIT)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE head
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE status)
  # Always eight digits: rev-parse --short gives more where eight would be ambiguous.
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" length)
    if(length GREATER_EQUAL 8)
      string(SUBSTRING "${head}" 0 8 revision)
    endif()
  endif()
endif()
set(text
    "// Kept up to date by cmake/WriteVersion.cmake at every build.\n#pragma once\n#define KIVO_BUILD_VERSION \"${RELEASE}-${revision}\"\n"
)
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
