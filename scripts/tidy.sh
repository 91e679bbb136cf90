#!/usr/bin/env bash
# Runs clang-tidy (the repository's .clang-tidy) over the sources of the product and the
# simulated host, with the compile commands of a tree of its own (build-tidy/ unless TIDY_BUILD
# says another); every finding fails the run. Files given as arguments narrow it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-tidy
tree=${TIDY_BUILD:-build-tidy}
jobs=${JOBS:-$(nproc)}
# Without precompiled headers: the compile commands would name g++'s, which clang cannot read.
# Without unity builds: clang-tidy finds each source's own compile command (a tree configured
# before unity builds existed is configured again).
if [ ! -f "$tree/compile_commands.json" ] || ! grep -qx 'KIVO_UNITY:BOOL=OFF' "$tree/CMakeCache.txt"; then
  cmake -S . -B "$tree" -G Ninja -DKIVO_WERROR=ON -DKIVO_PCH=OFF -DKIVO_UNITY=OFF >/dev/null
fi
# Generated headers must exist before the sources that include them are read.
cmake --build "$tree" --target kivo_build_version >/dev/null
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'sim/*.cpp')
fi
start=$SECONDS
# The compile commands are g++'s: clang passes over the warning switches that only GCC knows
# (-Wno-tsan, -Wno-maybe-uninitialized).
run-clang-tidy -quiet -p "$tree" -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
  "${files[@]/#/$PWD/}" >"$tree/tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$tree/tidy.log" | grep -E 'warning:|error:' | sort -u >&2
  echo "clang-tidy: findings above (whole output in $tree/tidy.log)" >&2
  exit 1
}
echo "clang-tidy: ${#files[@]} files clean in $((SECONDS - start)) s"
