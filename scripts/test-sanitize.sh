#!/usr/bin/env bash
# Builds the whole tree and its tests instrumented, once per sanitizer named (address: ASan with
# UBSan; thread: TSan), each in its own tree build-asan/ or build-tsan/, and runs CTest there.
# Every finding fails the run. Prints how long each build and each run took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# Findings stop the process that has them with a failing status, so the test that ran it fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

sanitizers=("$@")
[ ${#sanitizers[@]} -gt 0 ] || sanitizers=(address thread)
for sanitizer in "${sanitizers[@]}"; do
  case $sanitizer in
    address) tree=build-asan ;;
    thread) tree=build-tsan ;;
    *) echo "unknown sanitizer $sanitizer (address or thread)" >&2; exit 2 ;;
  esac
  start=$SECONDS
  cmake -S . -B "$tree" -G Ninja -DKIVO_WERROR=ON -DKIVO_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$tree" -j "$jobs"
  built=$SECONDS
  (cd "$tree" && ctest --output-on-failure -j "$jobs" --timeout 600)
  echo "test-sanitize $sanitizer: build $((built - start)) s, tests $((SECONDS - built)) s"
done
