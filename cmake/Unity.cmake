# Unity builds (CMake's UNITY_BUILD): a target's sources compiled a batch at a time, each batch
# one translation unit. The headers a batch includes are read once, and the templates its sources
# share (GoogleTest's and GMock's, std::regex, Boost.JSON's, fmt's, std::function's) are
# instantiated, optimized and emitted once, instead of once per source: that, not parsing, is most
# of a test source's compile time. Sources in one batch share one anonymous namespace and see each
# other's using-directives, so a helper's name must be unique among the sources of its folder; a
# source that cannot share is left out with the source property SKIP_UNITY_BUILD_INCLUSION.
#
# Off (-DKIVO_UNITY=OFF) where every source must be a translation unit of its own: the tools that
# read compile_commands.json source by source (make tidy, make test-newest-deps), and a build that
# looks for a source's missing include.
option(KIVO_UNITY "Compile sources in batches, one translation unit each (unity builds)" ON)

# kivo_unity(<target> [BATCH <n>]): a unity build in batches of n sources (8 by default). Fewer,
# larger batches cost less CPU time in all; the build runs two compilers at a time here, so a
# target's batches should still be enough, and even enough, to keep both busy.
function(kivo_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCH" "")
  if(NOT arg_BATCH)
    set(arg_BATCH 8)
  endif()
  if(KIVO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${arg_BATCH})
  endif()
endfunction()

# kivo_library_defaults(<target> [BATCH <n>]): how a library of the product compiles: the
# project's warnings (kivo_warnings) and a unity build in batches of n (kivo_unity, 8 by default).
# A library of a few sources is then one or two translation units, which costs less than a
# precompiled header of its own would save.
function(kivo_library_defaults target)
  kivo_warnings(${target})
  kivo_unity(${target} ${ARGN})
endfunction()
