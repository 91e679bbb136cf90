#!/usr/bin/env bash
# Runs one libFuzzer harness of build-fuzz/ (make fuzz) for a while, one process on one core:
#   scripts/fuzz.sh NAME [SECONDS] [-- LIBFUZZER-FLAGS...]
# It starts from the checked-in corpus fuzz/corpus/NAME and grows a scratch copy of it in
# build-fuzz/corpus/NAME; a failing input lands in build-fuzz/artifacts/NAME/. Afterwards
#   scripts/fuzz.sh --merge NAME
# adds to the checked-in corpus only the inputs that reach code (edges) it did not reach yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

merge=false
if [ "${1:-}" = --merge ]; then
  merge=true
  shift
fi
name=${1:?usage: scripts/fuzz.sh [--merge] NAME [SECONDS] [-- FLAGS...]}
shift
seconds=60
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  seconds=$1
  shift
fi
[ "${1:-}" = -- ] && shift

binary=$root/build-fuzz/fuzz/$name
[ -x "$binary" ] || { echo "$binary is missing: run make fuzz first" >&2; exit 1; }
seeds=$root/fuzz/corpus/$name
scratch=$root/build-fuzz/corpus/$name
artifacts=$root/build-fuzz/artifacts/$name
mkdir -p "$seeds" "$scratch" "$artifacts"
# libFuzzer writes its worker's log (fuzz-0.log) into the working directory.
cd "$artifacts"

if $merge; then
  # Counted by edges alone (no hit counts): a few dozen inputs instead of hundreds.
  exec "$binary" -merge=1 -use_counters=0 -timeout=10 "$seeds" "$scratch"
fi
exec "$binary" -max_total_time="$seconds" -jobs=1 -workers=1 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$scratch" "$seeds"
