# The build version: release number, a hyphen and the first eight hex digits of the source
# revision, or "unknown" where git cannot tell it. It is worked out again at every build, so a
# commit made after configuring shows in the next binary. The header is rewritten only when its
# text changes, so an unchanged revision rebuilds nothing and a new one only main.cpp.
set(KIVO_RELEASE "1.0.0")
set(KIVO_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/build_version.h)
find_program(KIVO_GIT git)
set(writeVersion
    ${CMAKE_COMMAND} -DRELEASE=${KIVO_RELEASE} -DGIT=${KIVO_GIT} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${KIVO_VERSION_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/WriteVersion.cmake)
execute_process(COMMAND ${writeVersion})
add_custom_target(kivo_build_version COMMAND ${writeVersion}
                  BYPRODUCTS ${KIVO_VERSION_HEADER} VERBATIM)
file(STRINGS ${KIVO_VERSION_HEADER} versionLine REGEX "define KIVO_BUILD_VERSION")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" versionText "${versionLine}")
message(STATUS "kivo-vm-tools version ${versionText}")
