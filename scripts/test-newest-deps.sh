#!/usr/bin/env bash
# The sources a Mac builds, compiled (syntax only) against the newest Boost, fmt, fast_float and
# GoogleTest headers that Debian's unstable suite carries. A Mac takes its libraries from
# Homebrew, which follows their releases closely, while this machine builds with Debian 12's: an
# API that a newer release removed (Boost.JSON's old aliases in 1.87, for one) fails here as it
# would on the Mac.
#
# Nothing is installed: the packages are fetched with apt-get download through a private apt set-up
# under .cache/newest-deps/apt (the machine's own Debian archive, suite unstable), and unpacked with
# dpkg-deb into .cache/newest-deps/root. Which sources a Mac builds, and with which flags, comes
# from a CMake tree configured as a Mac's is (KIVO_LINUX_TESTS off, in build-newest/); each is then
# compiled with -fsyntax-only, the newest headers first on the include path. Prints the versions
# used, and says whether a failure is one of fetching ("could not fetch", status 2) or of compiling
# ("does not compile", status 1).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(uname -s) != Linux ]]; then
  echo "test-newest-deps: uses Debian's archive; on a Mac, make test builds with Homebrew's newest" >&2
  exit 1
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cache=$PWD/.cache/newest-deps
apt=$cache/apt
tree=build-newest
start=$SECONDS

scripts/install-deps.sh

cantFetch() {
  echo "test-newest-deps: could not fetch $1 from Debian's unstable suite" >&2
  exit 2
}

# The machine's own Debian archive: the first URI of its sources that serves the main suites.
archive=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/*$/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
if [[ -z $archive && -f /etc/apt/sources.list ]]; then
  archive=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\/debian\)\/*[[:space:]].*/\2/p' \
    /etc/apt/sources.list | head -n 1)
fi
archive=${archive:-http://deb.debian.org/debian}

mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$cache/debs"
echo "deb $archive unstable main" >"$apt/sources.list"
: >"$apt/status"
aptOptions=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
  -o "Dir::Cache=$apt" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root" -q)
apt-get "${aptOptions[@]}" update >"$cache/update.log" 2>&1 || {
  cat "$cache/update.log" >&2
  cantFetch "the package lists"
}

# The newest Boost release packaged (libboost1.NN-dev), beside the suite's default.
boost=$(apt-cache "${aptOptions[@]}" search --names-only '^libboost1\.[0-9]+-dev$' |
  sed -n 's/^\(libboost1\.[0-9]*-dev\) .*/\1/p' | sort -t. -k2,2n | tail -n 1)
[[ -n $boost ]] || cantFetch "a libboost1.NN-dev package"
packages=("$boost" libfmt-dev libfast-float-dev libgtest-dev libgmock-dev)
versions=$(for package in "${packages[@]}"; do
  apt-cache "${aptOptions[@]}" show --no-all-versions "$package" 2>/dev/null |
    sed -n "s/^Version: /$package /p"
done)
[[ $(wc -l <<<"$versions") -eq ${#packages[@]} ]] || cantFetch "all of ${packages[*]}"

# Unpacked afresh whenever unstable has moved on.
root=$cache/root
if [[ ! -f $root/versions ]] || [[ $(cat "$root/versions") != "$versions" ]]; then
  rm -rf "$cache/debs" "$root"
  mkdir -p "$cache/debs" "$root"
  (cd "$cache/debs" && apt-get "${aptOptions[@]}" download "${packages[@]}") ||
    cantFetch "${packages[*]}"
  for deb in "$cache/debs"/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  echo "$versions" >"$root/versions"
fi
echo "test-newest-deps: headers of"
sed 's/^/  /' "$root/versions"

# A tree configured as a Mac's: the sources and flags of what a Mac builds, each source a
# compile command of its own (no unity builds).
cmake -S . -B "$tree" -G Ninja -DKIVO_LINUX_TESTS=OFF -DKIVO_PCH=OFF -DKIVO_UNITY=OFF >/dev/null
cmake --build "$tree" --target kivo_build_version >/dev/null
python3 - "$tree/compile_commands.json" "$PWD" "$root/usr/include" "$jobs" <<'PY'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

commands_file, source_dir, newest, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# The project's own sources; cmake/ holds what only a Linux build compiles (fmt 9's instances,
# Boost compiled from its headers).
mine = [os.path.join(source_dir, folder) + os.sep for folder in ("src", "tests")]


def syntax_only(entry):
    argv = shlex.split(entry["command"])
    out = [argv[0], "-isystem", newest, "-DFMT_HEADER_ONLY=1"]
    skip = 0
    for arg in argv[1:]:
        if skip:
            skip -= 1
        elif arg in ("-o", "-MF", "-MT"):
            skip = 1
        elif arg in ("-c", "-MD"):
            pass
        else:
            out.append(arg)
    out.append("-fsyntax-only")
    done = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr


with open(commands_file) as f:
    entries = [e for e in json.load(f) if any(e["file"].startswith(m) for m in mine)]
failed = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, status, errors in pool.map(syntax_only, entries):
        if status != 0:
            failed.append((name, errors))
for name, errors in failed:
    print(f"--- {os.path.relpath(name, source_dir)}", file=sys.stderr)
    print("\n".join(errors.splitlines()[:40]), file=sys.stderr)
if failed:
    print(f"test-newest-deps: {len(failed)} of {len(entries)} sources a Mac builds do not compile "
          "against the newest headers (above)", file=sys.stderr)
    sys.exit(1)
print(f"test-newest-deps: {len(entries)} sources a Mac builds compile against the newest headers")
PY
echo "test-newest-deps: $((SECONDS - start)) s"
