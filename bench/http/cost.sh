#!/usr/bin/env bash
# What one keep-alive GET of /metadata/region costs the metadata API and nginx, counted rather
# than timed, so that the machine's load does not move the figures:
#   system calls: strace -c attached to the server (every thread) while one curl sends REQUESTS
#     requests over one connection; the calls of each kind divided by REQUESTS;
#   instructions: the server under callgrind, in user space, all threads; one run that serves
#     1 request and one that serves REQUESTS + 1 over one connection; the difference divided by
#     REQUESTS, so that start-up, the connection and shutdown cancel out.
# Both servers log every request to a file; nginx runs in one process. Prints:
#   syscalls SERVER per_request=4.02 NAME=CALLS ...
#   instructions SERVER per_request=11600
# Run as root, with strace, valgrind, curl and nginx installed (scripts/bench.sh installs them).
#   bench/http/cost.sh [BUILD_DIR] [REQUESTS]  (defaults: build-bench in the repository, 300)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
requests=${2:-300}
# shellcheck source=bench/http/shared.sh
. "$root/bench/http/shared.sh"
nginxBin=$(command -v nginx || echo /usr/sbin/nginx)
for tool in strace valgrind curl "$nginxBin" "$build/kivo-bench-http-server"; do
  command -v "$tool" >/dev/null || { echo "cost.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kivo-bench-cost-XXXXXX)
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME PORT [WRAPPER...]: starts one server on PORT, under WRAPPER if given; sets $server.
start() {
  local name=$1 port=$2
  shift 2
  if [[ $name == api ]]; then
    "$@" "$build/kivo-bench-http-server" "$port" "$work/api.log" >"$work/api.out" 2>&1 &
  else
    rm -rf "$work/nginx"
    writeNginxConf "$work/nginx" "$port" "$body" off
    "$@" "$nginxBin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
  fi
  server=$!
  waitForPort "$port" || { echo "cost.sh: $name did not start" >&2; exit 1; }
}

# stop: ends the server started last. One that has ended by itself (its port taken by another
# program between freePort and its bind) did not serve what was counted: the run fails.
stop() {
  kill -0 "$server" 2>/dev/null || { echo "cost.sh: the server ended early" >&2; exit 1; }
  kill -TERM "$server"
  wait "$server" 2>/dev/null || true
  server=
}

# get PORT COUNT: COUNT keep-alive GETs over one connection; fails unless each answered the body.
get() {
  local url=http://127.0.0.1:$1$target urls=() i
  for ((i = 0; i < $2; i++)); do urls+=("$url"); done
  local got
  got=$(curl -sS --fail "${urls[@]}")
  [[ $got == "$(for ((i = 0; i < $2; i++)); do printf '%s' "$body"; done)" ]] ||
    { echo "cost.sh: port $1 answered something else than $body" >&2; exit 1; }
}

syscalls() {  # NAME
  local port
  port=$(freePort 18200)
  start "$1" "$port"
  strace -c -f -qq -o "$work/$1.strace" -p "$server" &
  local tracer=$!
  sleep 1  # strace attaches to every thread
  get "$port" "$requests"
  kill -INT "$tracer"
  wait "$tracer" || true
  stop
  # strace -c: "% time seconds usecs/call calls [errors] syscall"; the last line is the total.
  awk -v n="$requests" -v name="$1" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4; total += $4 }
    END {
      printf "syscalls %s per_request=%.2f", name, total / n
      for (c in calls) printf " %s=%.2f", c, calls[c] / n
      printf "\n"
    }' "$work/$1.strace"
}

# The user-space instructions of one run of server NAME that serves COUNT requests.
instructionsOf() {
  local port out=$work/$1.callgrind
  port=$(freePort 18300)
  rm -f "$out"
  start "$1" "$port" valgrind --tool=callgrind --callgrind-out-file="$out" -q
  get "$port" "$2"
  stop
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out"
}

instructions() {  # NAME
  local one many
  one=$(instructionsOf "$1" 1)
  many=$(instructionsOf "$1" $((requests + 1)))
  echo "instructions $1 per_request=$(((many - one) / requests)) runs=$one,$many"
}

for name in api nginx; do
  syscalls "$name"
  instructions "$name"
done
echo "sample log lines:"
echo "  api:   $(head -1 "$work/api.log")"
echo "  nginx: $(head -1 "$work/nginx/access.log")"
