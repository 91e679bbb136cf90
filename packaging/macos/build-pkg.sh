#!/bin/bash
# Builds the installer package of kivo-vm-tools from a build tree; macOS only (pkgbuild):
#   packaging/macos/build-pkg.sh BUILD_DIR [OUTPUT.pkg]
# The layout comes from the CMake install rules (cmake --install BUILD_DIR --prefix STAGING), so the
# package holds exactly what `cmake --install` lays out: /Applications/kivo-vm-tools (the agent,
# resize_partition.sh, uninstall.sh), the launchd property lists in /Library/LaunchDaemons and
# /Library/LaunchAgents, and the newsyslog configuration. scripts/postinstall starts the jobs.
# The default output is BUILD_DIR/kivo-vm-tools-VERSION.pkg.
set -euo pipefail

identifier=com.kivo.vm-tools
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ $(uname -s) != Darwin ]]; then
  echo "build-pkg.sh: pkgbuild exists only on macOS; this is $(uname -s). To see the layout here, run: cmake --install BUILD_DIR --prefix STAGING_DIR" >&2
  exit 1
fi
if (($# < 1 || $# > 2)); then
  echo "usage: build-pkg.sh BUILD_DIR [OUTPUT.pkg]" >&2
  exit 2
fi
build=$1
binary=$build/kivo-vm-tools
if [[ ! -x $binary ]]; then
  echo "build-pkg.sh: $binary is not built; run cmake --build $build first" >&2
  exit 1
fi
# `kivo-vm-tools version` logs "Version: 1.0.0-1a2b3c4d" on standard error.
version=$("$binary" version 2>&1 | sed -n 's/.*Version: //p')
if [[ -z $version ]]; then
  echo "build-pkg.sh: $binary version printed no version" >&2
  exit 1
fi
output=${2:-$build/kivo-vm-tools-$version.pkg}

staging=$(mktemp -d "${TMPDIR:-/tmp}/kivo-pkg.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cmake --install "$build" --prefix "$staging/root"
# /etc is a link to /private/etc; a payload must not carry an etc folder that could stand in its way.
if [[ -d $staging/root/etc ]]; then
  mkdir -p "$staging/root/private"
  mv "$staging/root/etc" "$staging/root/private/etc"
fi

pkgbuild --root "$staging/root" --identifier "$identifier" --version "$version" \
  --install-location / --ownership recommended --scripts "$here/scripts" "$output"
echo "built $output"
