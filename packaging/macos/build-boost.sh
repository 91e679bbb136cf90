#!/bin/bash
# Builds the Boost libraries the agent uses (JSON, URL and Container compiled, Asio, Beast and
# Optional as headers, with what they need) as static arm64 libraries for the oldest guest, macOS
# 12.0, and installs them with their headers and CMake package files under PREFIX; macOS only
# (build-pkg.sh runs it):
#   packaging/macos/build-boost.sh PREFIX
# Homebrew's Boost is built for the macOS of the machine that poured it: linked into the agent it
# only makes the linker warn ("was built for newer 'macOS' version"), and the agent may then call
# what macOS 12 does not have.
#
# The source is Boost's release tree as Debian's archive keeps it (Boost 1.88.0, the orig archive
# of Debian 13's boost1.88 package), pinned by its SHA-256: the download is refused unless it is
# exactly that file. It is built with Boost's own CMake build, since that archive lacks the
# parser that b2's bootstrap compiles (Debian generates it while building). A PREFIX that already
# holds this build is left as it is.
set -euo pipefail

version=1.88.0
archive=boost1.88_1.88.0.orig.tar.xz
sha256=5fe04fe91e9148c233784082a27a9bc5e0efef2d0eac5ea0940cf455d97f9fdc
# The pool keeps the file while a Debian release carries the package; the snapshot archive keeps
# it for good.
urls=("https://deb.debian.org/debian/pool/main/b/boost1.88/$archive"
  "https://snapshot.debian.org/archive/debian/20250520T000000Z/pool/main/b/boost1.88/$archive")
arch=arm64
minimumMacOS=12.0

fail() {
  echo "build-boost.sh: $1" >&2
  exit 1
}

if [[ $(uname -s) != Darwin ]]; then
  echo "build-boost.sh: builds Boost for macOS guests, on a Mac; this is $(uname -s)" >&2
  exit 1
fi
if (($# != 1)); then
  echo "usage: build-boost.sh PREFIX" >&2
  exit 2
fi
prefix=$1
stamp=$prefix/kivo-boost-$version-$arch-macos-$minimumMacOS
if [[ -f $stamp ]]; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-boost.XXXXXX")
trap 'rm -rf "$work"' EXIT
fetched=
for url in "${urls[@]}"; do
  if curl -fsSL --retry 3 -o "$work/$archive" "$url"; then
    fetched=$url
    break
  fi
done
[[ -n $fetched ]] || fail "could not download $archive"
actual=$(shasum -a 256 "$work/$archive" | awk '{ print $1 }')
[[ $actual == "$sha256" ]] ||
  fail "$fetched has SHA-256 ${actual:-(none)}, not $sha256: refused"

tar -xJf "$work/$archive" -C "$work"
cmake -S "$work/boost" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_TESTING=OFF "-DBOOST_INCLUDE_LIBRARIES=asio;beast;container;json;optional;url" \
  "-DCMAKE_OSX_ARCHITECTURES=$arch" "-DCMAKE_OSX_DEPLOYMENT_TARGET=$minimumMacOS" \
  "-DCMAKE_INSTALL_PREFIX=$prefix"
cmake --build "$work/build" -j "$(sysctl -n hw.ncpu)"
cmake --install "$work/build"
echo "Boost $version, $arch, macOS $minimumMacOS, from $archive ($sha256)" >"$stamp"
echo "built Boost $version for $arch and macOS $minimumMacOS in $prefix"
