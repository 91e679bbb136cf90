# The build version: release number, a hyphen and the first eight hex digits of the revision.
set(KIVO_RELEASE "1.0.0")
execute_process(
  COMMAND git rev-parse --short=8 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE KIVO_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE revisionStatus)
if(NOT revisionStatus EQUAL 0 OR KIVO_REVISION STREQUAL "")
  set(KIVO_REVISION "unknown")
endif()
set(KIVO_BUILD_VERSION "${KIVO_RELEASE}-${KIVO_REVISION}")
message(STATUS "kivo-vm-tools version ${KIVO_BUILD_VERSION}")
