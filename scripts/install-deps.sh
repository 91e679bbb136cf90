#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; installs only what is
# missing, so a second run does nothing. On a Mac it installs nothing: it names the Homebrew
# packages that are missing and the brew command that installs them.
set -euo pipefail

if [[ $(uname -s) == Darwin ]]; then
  # No bash: what a Mac builds and runs uses its own bash 3.2; the fake commands that need bash 4
  # serve only the Linux-only tests.
  formulae=(cmake ninja boost fmt fast_float googletest)
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew (https://brew.sh) is missing; install it, then: brew install ${formulae[*]}" >&2
    exit 1
  fi
  prefix=$(brew --prefix)
  missing=()
  for formula in "${formulae[@]}"; do
    [[ -d $prefix/opt/$formula ]] || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "Missing Homebrew packages; install them with: brew install ${missing[*]}" >&2
  exit 1
fi

packages=(cmake ninja-build g++ make pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libfmt-dev libfast-float-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux iproute2 procps curl python3 shellcheck wrk mandoc)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
