#!/usr/bin/env bash
# The metadata API against nginx on loopback, measured with wrk in one run:
#   wrk -t2 -c50 -d10s --latency  -> requests/s and p99 of both, and their ratios
#   wrk -t1 -c1  -d5s  --latency  -> p50 of both
# Both answer GET /metadata/region with the same 14-byte JSON body and both log every request to
# a file (the API its request log line, nginx its access log; nginx runs one worker).
# Run as root: installs wrk and nginx with apt-get when missing, builds in Release mode.
#   bench/http/bench.sh [BUILD_DIR] [ROUNDS]  (defaults: build-bench in the repository, 3)
# The runs alternate between the two servers, ROUNDS times; the medians are reported.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
rounds=${2:-3}
# shellcheck source=bench/http/shared.sh
. "$root/bench/http/shared.sh"

if [ "$(id -u)" != 0 ]; then
  echo "bench.sh: run as root (it installs wrk and nginx when missing)" >&2
  exit 1
fi

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  # Keep the package's own nginx service from starting on port 80.
  createdPolicy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    createdPolicy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "${missing[@]}" >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; }
  [ -z "$createdPolicy" ] || rm -f /usr/sbin/policy-rc.d
fi
nginxBin=$(command -v nginx || echo /usr/sbin/nginx)

echo "== building kivo-bench-http-server (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON \
  -DKIVO_TESTS=OFF >/dev/null
ninja -C "$build" kivo-bench-http-server >/dev/null

work=$(mktemp -d /tmp/kivo-bench-http-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The metadata API.
"$build/kivo-bench-http-server" 0 "$work/api.log" > "$work/api.out" &
pids+=($!)
for _ in $(seq 100); do
  grep -q listening "$work/api.out" 2>/dev/null && break
  sleep 0.05
done
apiPort=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/api.out")
[ -n "$apiPort" ] || { echo "bench server did not start" >&2; exit 1; }

# nginx: one worker, access log on, the same body.
nginxPort=$(freePort 18081)
writeNginxConf "$work/nginx" "$nginxPort" "$body"
"$nginxBin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
waitForPort "$nginxPort"

# Both must give the same answer body.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.1\r\nHost: 169.254.169.254\r\nConnection: close\r\n\r\n' "$target" >&3
  sed -n '/^\r$/,$p' <&3 | tail -n +2
  exec 3<&-
}
for port in "$apiPort" "$nginxPort"; do
  got=$(fetch "$port")
  if [ "$got" != "$body" ]; then
    echo "port $port answered '$got', not '$body'" >&2
    exit 1
  fi
done

run() {  # name url threads connections seconds
  wrk -t"$3" -c"$4" -d"$5"s --latency "$2" > "$work/$1.wrk"
  if grep -q "Non-2xx\|Socket errors" "$work/$1.wrk"; then
    grep "Non-2xx\|Socket errors" "$work/$1.wrk" | sed "s/^/$1: /" >&2
  fi
}
field() { awk -v f="$2" '$1 == f { print $2 }' "$work/$1.wrk"; }
rps() { awk '/^Requests\/sec:/ { print $2 }' "$work/$1.wrk"; }
toMicros() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) m = 1; else if (t ~ /ms$/) m = 1000; else if (t ~ /s$/) m = 1000000; else m = 1
    printf "%.1f", v * m }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The machine may be busy with other work: alternate short runs of the two servers and take the
# median of each, so that a burst of load does not land on one server only.
echo "== warming up"
run warm-api "http://127.0.0.1:$apiPort$target" 2 50 2
run warm-nginx "http://127.0.0.1:$nginxPort$target" 2 50 2
: > "$work/many"
: > "$work/one"
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds: wrk -t2 -c50 -d10s --latency, then wrk -t1 -c1 -d5s --latency"
  for server in api nginx; do
    port=$apiPort
    [ $server = api ] || port=$nginxPort
    run $server "http://127.0.0.1:$port$target" 2 50 10
    echo "$server $(rps $server) $(toMicros "$(field $server 99%)")" >> "$work/many"
    run ${server}1 "http://127.0.0.1:$port$target" 1 1 5
    echo "$server $(toMicros "$(field ${server}1 50%)")" >> "$work/one"
  done
done
column() { awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$work/$3" | median; }
apiRps=$(column api 2 many)
nginxRps=$(column nginx 2 many)
apiP99=$(column api 3 many)
nginxP99=$(column nginx 3 many)
apiP50=$(column api 2 one)
nginxP50=$(column nginx 2 one)

echo
echo "per round (server requests/s p99us):"
sed 's/^/  /' "$work/many"
echo "per round, one connection (server p50us):"
sed 's/^/  /' "$work/one"
echo
echo "medians of $rounds rounds, load average now $(cut -d' ' -f1-3 /proc/loadavg):"
printf '%-14s %14s %12s %16s\n' "" "requests/s" "p99 (us)" "p50 1 conn (us)"
printf '%-14s %14s %12s %16s\n' "metadata API" "$apiRps" "$apiP99" "$apiP50"
printf '%-14s %14s %12s %16s\n' "nginx" "$nginxRps" "$nginxP99" "$nginxP50"
awk -v a="$apiRps" -v n="$nginxRps" -v ap="$apiP99" -v np="$nginxP99" 'BEGIN {
  printf "API/nginx      %13.2fx %11.2fx\n", a / n, ap / np }'
echo
echo "request log lines: $(wc -l < "$work/api.log") (API), $(wc -l < "$work/nginx/access.log") (nginx)"
echo "sample: $(head -1 "$work/api.log")"
