#!/usr/bin/env bash
# The build of a Mac, as near as Linux gets to it: the product and every test a Mac builds, compiled
# with clang against LLVM's libc++ 16 (the C++ library of Xcode 15) with warnings as errors, in
# build-libcxx/, then run with CTest. A <stop_token>, a std::jthread or a floating-point
# std::from_chars, which that libc++ lacks, fails the build here as it would on the Mac; so does a
# floating-point std::to_chars, which Apple's headers refuse below macOS 13.3
# (cmake/libcxx/apple_availability.h marks it so here).
#
# Debian's libc++-16-dev cannot be installed beside the libc++ 14 runtime that clang 14's fuzzing
# toolchain uses (each release's packages replace the other's), so its headers and static libraries
# are unpacked, not installed, into .cache/libcxx-16/. Prints how long the build and the run took.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(uname -s) != Linux ]]; then
  echo "test-libcxx: a stand-in on Linux for the Mac's C++ library; on a Mac, make test is the real thing" >&2
  exit 1
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
release=16
tree=build-libcxx
root=$PWD/.cache/libcxx-$release
libcxx=$root/usr/lib/llvm-$release

scripts/install-deps.sh clang googletest

if [[ ! -f $libcxx/include/c++/v1/version || ! -f $libcxx/lib/libc++.a ||
  ! -f $libcxx/lib/libc++abi.a ]]; then
  packages=("libc++-$release-dev" "libc++abi-$release-dev")
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  # apt fetches as its own user where it can write.
  if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chown _apt "$download"
  fi
  if ! (cd "$download" && apt-get download -q "${packages[@]}"); then
    if [[ $(id -u) -ne 0 ]]; then
      echo "apt-get download ${packages[*]} failed; as root, apt-get update first" >&2
      exit 1
    fi
    apt-get update -q
    (cd "$download" && apt-get download -q "${packages[@]}")
  fi
  rm -rf "$root"
  mkdir -p "$root"
  for package in "$download"/*.deb; do
    dpkg -x "$package" "$root"
  done
fi

# Debug (-O0): the build is here for what compiles and what the tests show, and unoptimized it
# compiles in about half the time.
start=$SECONDS
cmake -S . -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKIVO_LIBCXX_DIR="$libcxx" \
  -DKIVO_LINUX_TESTS=OFF -DKIVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$tree" -j "$jobs"
built=$SECONDS
(cd "$tree" && ctest --output-on-failure -j "$jobs" --timeout 600)
echo "test-libcxx: build $((built - start)) s, tests $((SECONDS - built)) s"
