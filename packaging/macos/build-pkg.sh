#!/bin/bash
# Builds the installer package of kivo-vm-tools; macOS only (pkgbuild):
#   packaging/macos/build-pkg.sh BUILD_DIR [OUTPUT.pkg]
# Configures BUILD_DIR for arm64 and macOS 12.0, the oldest guest (a new tree without the tests),
# with a Boost built for that target (below), links the agent afresh, and refuses a binary whose
# load commands name another architecture, a newer minimum macOS, a library outside the system's
# (/usr/lib, /System/Library) or AppKit (which the agent loads only when it needs it, so that the
# root daemon never does), or whose link warned that something it linked was built for a newer
# macOS. The layout comes from the CMake install rules (cmake --install BUILD_DIR
# --prefix STAGING), so the package holds exactly what `cmake --install` lays out:
# /Applications/kivo-vm-tools (the agent and its scripts), the launchd property lists in
# /Library/LaunchDaemons and /Library/LaunchAgents, and the newsyslog configuration.
# scripts/postinstall starts the jobs.
# The default output is BUILD_DIR/kivo-vm-tools-VERSION.pkg.
#
# Boost: KIVO_BOOST_PREFIX names a Boost that build-boost.sh installed; by default it is
# .cache/boost-macos-12.0 of the source tree, built there on first use (a few minutes). An
# existing BUILD_DIR that found another Boost (Homebrew's, for the tests) is pointed at this one;
# a new tree is the surer way.
#
# Signing, when the identities are in the keychain and named here (both, or neither):
#   KIVO_SIGN_APPLICATION  "Developer ID Application: NAME (TEAM)": signs the agent with the
#                          hardened runtime
#   KIVO_SIGN_INSTALLER    "Developer ID Installer: NAME (TEAM)": signs the product archive that
#                          wraps the component package (what MDM and Gatekeeper accept)
#   KIVO_NOTARY_PROFILE    optional, a keychain profile of `xcrun notarytool store-credentials`: the
#                          signed package is notarized and the ticket stapled to it
# Without the identities the package is the unsigned component package, installable with
# `sudo installer` but not through MDM, and the script says so.
set -euo pipefail
# Folders are made under the umask; a restrictive one would give the payload 0700 folders that the
# users' agents cannot enter.
umask 022

identifier=com.kivo.vm-tools
arch=arm64
minimumMacOS=12.0
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source=$(cd "$here/../.." && pwd)

fail() {
  echo "build-pkg.sh: $1" >&2
  exit 1
}

if [[ $(uname -s) != Darwin ]]; then
  echo "build-pkg.sh: pkgbuild exists only on macOS; this is $(uname -s). To see the layout here, run: cmake --install BUILD_DIR --prefix STAGING_DIR" >&2
  exit 1
fi
if (($# < 1 || $# > 2)); then
  echo "usage: build-pkg.sh BUILD_DIR [OUTPUT.pkg]" >&2
  exit 2
fi
signApplication=${KIVO_SIGN_APPLICATION:-}
signInstaller=${KIVO_SIGN_INSTALLER:-}
notaryProfile=${KIVO_NOTARY_PROFILE:-}
if [[ -n $signApplication && -z $signInstaller ]] || [[ -z $signApplication && -n $signInstaller ]]; then
  echo "build-pkg.sh: set both KIVO_SIGN_APPLICATION and KIVO_SIGN_INSTALLER, or neither" >&2
  exit 2
fi
if [[ -n $notaryProfile && -z $signApplication ]]; then
  echo "build-pkg.sh: KIVO_NOTARY_PROFILE needs KIVO_SIGN_APPLICATION and KIVO_SIGN_INSTALLER: Apple notarizes only signed packages" >&2
  exit 2
fi
build=$1

boostPrefix=${KIVO_BOOST_PREFIX:-$source/.cache/boost-macos-$minimumMacOS}
if [[ -z ${KIVO_BOOST_PREFIX:-} ]]; then
  "$here/build-boost.sh" "$boostPrefix"
fi
boostConfig=
for candidate in "$boostPrefix"/lib/cmake/Boost-*; do
  [[ ! -f $candidate/BoostConfig.cmake ]] || boostConfig=$candidate
done
[[ -n $boostConfig ]] || fail "no Boost in $boostPrefix (no lib/cmake/Boost-VERSION/BoostConfig.cmake)"

configure=(-S "$source" -B "$build" "-DCMAKE_OSX_ARCHITECTURES=$arch"
  "-DCMAKE_OSX_DEPLOYMENT_TARGET=$minimumMacOS" "-DBoost_DIR=$boostConfig")
[[ -f $build/CMakeCache.txt ]] || configure+=(-DKIVO_TESTS=OFF)
cmake "${configure[@]}"
binary=$build/kivo-vm-tools
# Linked afresh, so that the linker's warnings are those of this binary.
rm -f "$binary"
linkLog=$(mktemp "${TMPDIR:-/tmp}/kivo-link.XXXXXX")
trap 'rm -f "$linkLog"' EXIT
cmake --build "$build" --target kivo-vm-tools 2>&1 | tee "$linkLog"
# ld: warning: object file (.../libboost_json.a[2](src.o)) was built for newer 'macOS' version
# (15.0) than being linked (12.0)
if grep -q "was built for newer" "$linkLog"; then
  grep "was built for newer" "$linkLog" >&2
  fail "the link of $binary took in code built for a newer macOS than $minimumMacOS (above); build against a Boost made by build-boost.sh"
fi

# versionAtMost A B: whether version A (such as 11.3 or 12.0.1) is no later than version B.
versionAtMost() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    split(a, x, "."); split(b, y, ".")
    for (i = 1; i <= 3; i++) if (x[i] + 0 != y[i] + 0) exit !(x[i] + 0 < y[i] + 0)
    exit 0
  }'
}

archs=$(lipo -archs "$binary") || fail "cannot read the architectures of $binary"
[[ $archs == "$arch" ]] || fail "$binary is built for ${archs:-no architecture}, not $arch alone"
# The minimum macOS is in LC_BUILD_VERSION ("minos 12.0"), or in LC_VERSION_MIN_MACOSX ("version").
# awk reads to the end, so otool never writes into a closed pipe.
minos=$(otool -l "$binary" | awk '
  $1 == "cmd" { cmd = $2 }
  minos == "" && cmd == "LC_BUILD_VERSION" && $1 == "minos" { minos = $2 }
  minos == "" && cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version" { minos = $2 }
  END { print minos }') ||
  fail "cannot read the load commands of $binary"
[[ -n $minos ]] || fail "the load commands of $binary name no minimum macOS"
versionAtMost "$minos" "$minimumMacOS" ||
  fail "$binary needs macOS $minos or later, but the guests start at macOS $minimumMacOS; configure with -DCMAKE_OSX_DEPLOYMENT_TARGET=$minimumMacOS"

# Every library the binary loads must come with macOS: /usr/lib (libc++, libSystem, libobjc) or
# /System/Library (the frameworks). AppKit among them would load the window server's client
# frameworks into the root daemon at launch.
libraries=$(otool -L "$binary" | awk 'NR > 1 { print $1 }') ||
  fail "cannot read the libraries of $binary"
foreign=
while IFS= read -r library; do
  case $library in
  "" | /usr/lib/* | /System/Library/*) ;;
  *) foreign="$foreign $library" ;;
  esac
  case $library in
  */AppKit.framework/*) fail "$binary links AppKit ($library): the daemon would load it at launch" ;;
  esac
done <<<"$libraries"
[[ -z $foreign ]] ||
  fail "$binary loads libraries that macOS does not have:$foreign; only /usr/lib and /System/Library may be named"

# `kivo-vm-tools version` logs "Version: 1.0.0-1a2b3c4d" on standard error.
version=$("$binary" version 2>&1 | sed -n 's/.*Version: //p')
[[ -n $version ]] || fail "$binary version printed no version"
output=${2:-$build/kivo-vm-tools-$version.pkg}

staging=$(mktemp -d "${TMPDIR:-/tmp}/kivo-pkg.XXXXXX")
trap 'rm -rf "$staging" "$linkLog"' EXIT
cmake --install "$build" --prefix "$staging/root"

if [[ -z $signApplication ]]; then
  pkgbuild --root "$staging/root" --identifier "$identifier" --version "$version" \
    --install-location / --ownership recommended --scripts "$here/scripts" "$output"
  echo "built $output, unsigned: it installs with sudo installer, but not through MDM, and Gatekeeper blocks it once downloaded; set KIVO_SIGN_APPLICATION and KIVO_SIGN_INSTALLER to sign it"
  exit 0
fi

installed=$staging/root/Applications/kivo-vm-tools/kivo-vm-tools
codesign --force --options runtime --timestamp --identifier "$identifier" \
  --sign "$signApplication" "$installed"
codesign --verify --strict --verbose=2 "$installed"
pkgbuild --root "$staging/root" --identifier "$identifier" --version "$version" \
  --install-location / --ownership recommended --scripts "$here/scripts" "$staging/component.pkg"
productbuild --package "$staging/component.pkg" --sign "$signInstaller" --timestamp "$output"

if [[ -z $notaryProfile ]]; then
  echo "built $output, signed but not notarized: Gatekeeper blocks it once downloaded; set KIVO_NOTARY_PROFILE to notarize it"
  exit 0
fi
# notarytool may end well although Apple refused the package: its last status line tells.
notarized=$(xcrun notarytool submit "$output" --keychain-profile "$notaryProfile" --wait 2>&1) || true
printf '%s\n' "$notarized"
if ! grep -Eq '^[[:space:]]*status: Accepted[[:space:]]*$' <<<"$notarized"; then
  rm -f "$output"
  fail "Apple did not notarize the package (xcrun notarytool log ID --keychain-profile PROFILE says why); removed $output"
fi
xcrun stapler staple "$output"
echo "built $output, signed, notarized and stapled"
