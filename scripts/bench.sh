#!/usr/bin/env bash
# make bench: every benchmark of bench/, built in Release mode, each figure printed on one line
# beside its anchor measured in the same run, the ratio, the budget and whether it is met.
#
#   scripts/bench.sh [BUILD_DIR]     (default: build-bench in the repository)
#
# Each figure is the median of three runs or more, with their range in brackets. Absolute numbers
# drift with the machine's load; the ratios are what to read. Nothing here fails: a missed budget
# is a line that says NO, and the exit status is 0 whenever every benchmark ran. The raw output of
# each benchmark is kept in BUILD_DIR/bench-results/.
#
# Needs root: it installs wrk, nginx, hyperfine, strace and valgrind when missing, and runs the
# real daemon in
# private mount and network namespaces (kivo-ns-run). Network traffic stays on loopback or inside
# those namespaces; every server started here is stopped here. System calls and instructions are
# counted, not timed: they do not move with the machine's load, so they decide where a figure
# depends on it, with the time beside them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
results=$build/bench-results
jobs=${JOBS:-$(nproc)}

if [[ $(id -u) != 0 ]]; then
  echo "bench: run as root (sudo make bench): it installs wrk, nginx, hyperfine, strace and" \
    "valgrind when missing" \
    "and runs the daemon in private namespaces" >&2
  exit 1
fi

note() { printf '== %s\n' "$*" >&2; }

# Installing nginx must not start the package's own service on the machine's port 80.
policy=/usr/sbin/policy-rc.d
createdPolicy=
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  createdPolicy=1
fi
"$root/scripts/install-deps.sh" wrk nginx hyperfine strace valgrind
[[ -z $createdPolicy ]] || rm -f "$policy"

targets=(kivo-vm-tools kivo-ns-run kivo-bench-http-server userdata_throughput stream_decode
  clipboard_poller_cpu micro_bench daemon_bench)
note "building ${targets[*]} (Release) in $build"
started=$SECONDS
# No -Werror here: g++ 12 at -O3 warns falsely (-Wrestrict) inside std::string.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON \
  -DKIVO_TESTS=OFF >/dev/null
ninja -C "$build" -j "$jobs" "${targets[@]}" >"$build/bench-build.log" 2>&1 || {
  tail -n 40 "$build/bench-build.log" >&2
  exit 1
}
note "built in $((SECONDS - started)) s"

rm -rf "$results"
mkdir -p "$results"
table=$results/table
: >"$table"

# "median min max" of the numbers on standard input, one per line.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan nan nan"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}
# The value of key=value fields of lines starting with a word, one per line.
field() { sed -n "s/^$1 .*\\b$2=\\([^ ]*\\).*/\\1/p" "$3"; }
# A figure with its range: "25671 [24012..26300] req/s"; FORMAT is printf's for the numbers.
shown() {
  local format=$1 unit=$2 median min max
  read -r median min max
  printf "$format [$format..$format] %s" "$median" "$min" "$max" "$unit"
}
# One line of the table, its cells separated by tabs: name ours anchor ratio budget met.
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$table"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
# "yes" or "NO" for a comparison of two numbers: atLeast / atMost.
met() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
  ok = (op == ">=") ? (a >= b) : (a <= b); print ok ? "yes" : "NO" }'; }
median() { stats | cut -d' ' -f1; }

# ---- metadata API against nginx (bench/http/bench.sh: 3 alternating rounds of wrk)
note "metadata API against nginx: 3 rounds of wrk -t2 -c50 -d10s and wrk -t1 -c1 -d5s (~2 min)"
"$root/bench/http/bench.sh" "$build" 3 >"$results/http.txt" 2>&1 ||
  { tail -n 20 "$results/http.txt" >&2; exit 1; }
http=$results/http.txt
perRound() {  # server column file-section: the per-round values
  awk -v s="$1" -v c="$2" -v sect="$3" '
    /^per round/ { in_ = index($0, sect) > 0; next }
    /^$/ { in_ = 0 }
    in_ && $1 == s { print $c }' "$http"
}
apiRps=$(perRound api 2 "(server requests/s")
nginxRps=$(perRound nginx 2 "(server requests/s")
apiP99=$(perRound api 3 "(server requests/s")
nginxP99=$(perRound nginx 3 "(server requests/s")
apiP50=$(perRound api 2 "one connection")
nginxP50=$(perRound nginx 2 "one connection")
a=$(median <<<"$apiRps") n=$(median <<<"$nginxRps")
row "metadata API throughput (-c50)" "$(stats <<<"$apiRps" | shown %.0f req/s)" \
  "$(stats <<<"$nginxRps" | shown %.0f req/s)" "$(ratio "$a" "$n")" ">= 1.00x nginx" \
  "$(met "$a" ">=" "$n")"
a=$(median <<<"$apiP99") n=$(median <<<"$nginxP99")
row "metadata API p99 latency (-c50)" "$(stats <<<"$apiP99" | shown %.0f us)" \
  "$(stats <<<"$nginxP99" | shown %.0f us)" "$(ratio "$a" "$n")" "<= 1.00x nginx" \
  "$(met "$a" "<=" "$n")"

# ---- what one keep-alive request costs the metadata API and nginx, counted (bench/http/cost.sh)
note "metadata API against nginx: system calls (strace) and instructions (callgrind) of 300" \
  "keep-alive requests from one curl (~1 min)"
"$root/bench/http/cost.sh" "$build" 300 >"$results/cost.txt" 2>&1 ||
  { tail -n 20 "$results/cost.txt" >&2; exit 1; }
cost() { sed -n "s/^$1 $2 per_request=\([0-9.]*\).*/\1/p" "$results/cost.txt"; }
# costRow KIND NAME UNIT: one row of the counts of KIND (syscalls, instructions).
costRow() {
  local a n
  a=$(cost "$1" api) n=$(cost "$1" nginx)
  row "metadata API $2 per request (-c1)" "$a $3" "$n $3" "$(ratio "$a" "$n")" "<= 1.00x nginx" \
    "$(met "$a" "<=" "$n")"
}
costRow syscalls "system calls" calls
costRow instructions instructions instr
a=$(median <<<"$apiP50") n=$(median <<<"$nginxP50")
row "metadata API p50 latency (-c1)" "$(stats <<<"$apiP50" | shown %.0f us)" \
  "$(stats <<<"$nginxP50" | shown %.0f us)" "$(ratio "$a" "$n")" "<= 1.00x nginx" \
  "$(met "$a" "<=" "$n")"

# ---- idle footprint of the real daemon
note "idle footprint: the daemon 5 s after its handshake and one metadata request, 3 runs (~30 s)"
"$build/bench/daemon/daemon_bench" footprint 3 >"$results/footprint.txt" 2>&1 ||
  { tail -n 20 "$results/footprint.txt" >&2; exit 1; }
f=$results/footprint.txt
rss=$(field footprint rss_kib "$f" | awk '{ printf "%.2f\n", $1 / 1024 }')
anchorRss=$(field footprint anchor_rss_kib "$f" | awk '{ printf "%.2f\n", $1 / 1024 }')
a=$(median <<<"$rss") n=$(median <<<"$anchorRss")
row "idle RSS (daemon vs sigwait)" "$(stats <<<"$rss" | shown %.2f MiB)" \
  "$(stats <<<"$anchorRss" | shown %.2f MiB)" "$(ratio "$a" "$n")" "<= 5.00 MiB" \
  "$(met "$a" "<=" 5)"
threads=$(field footprint threads "$f")
anchorThreads=$(field footprint anchor_threads "$f")
row "idle threads (daemon vs sigwait)" "$(stats <<<"$threads" | shown %.0f threads)" \
  "$(stats <<<"$anchorThreads" | shown %.0f threads)" \
  "$(ratio "$(median <<<"$threads")" "$(median <<<"$anchorThreads")")" "report only" "-"

# ---- userdata output streaming
note "userdata output streaming: 1 GiB through the runner vs bash | cat, 5 alternating runs each (~1 min)"
"$build/bench/userdata/userdata_throughput" 1073741824 5 >"$results/userdata.txt" 2>&1 || true
u=$results/userdata.txt
grep -q '^median agent' "$u" || { tail -n 20 "$u" >&2; exit 1; }
ours=$(sed -n 's/^run [0-9]*: agent \([0-9.]*\) s.*/\1/p' "$u")
anchor=$(sed -n 's/.*bash | cat \([0-9.]*\) s$/\1/p' "$u")
a=$(median <<<"$ours") n=$(median <<<"$anchor")
row "userdata 1 GiB output time" "$(stats <<<"$ours" | shown %.2f s)" \
  "$(stats <<<"$anchor" | shown %.2f s)" "$(ratio "$a" "$n")" "<= 1.25x bash | cat" \
  "$(awk -v a="$a" -v n="$n" 'BEGIN { print (a <= 1.25 * n) ? "yes" : "NO" }')"
growth=$(sed -n 's/^agent peak RSS growth over the measured runs \([0-9.]*\) KiB.*/\1/p' "$u")
row "userdata peak RSS growth (3 runs)" "$growth KiB" "-" "-" "<= 2048 KiB" \
  "$(met "$growth" "<=" 2048)"

# ---- host stream decoding
note "host stream decoding: 64 MiB messages through the channel reader vs python, 3 warm each (~40 s)"
"$build/bench/decode/stream_decode" 64 4 >"$results/decode.txt" 2>&1 ||
  { tail -n 20 "$results/decode.txt" >&2; exit 1; }
d=$results/decode.txt
ours=$(field stream_decode ours_mb_s "$d") n=$(field stream_decode python_mb_s "$d")
row "host stream decoding, 64 MiB" \
  "$(shown %.0f MB/s <<<"$ours $(field stream_decode ours_min "$d") $(field stream_decode ours_max "$d")")" \
  "$(shown %.0f MB/s <<<"$n $(field stream_decode python_min "$d") $(field stream_decode python_max "$d")")" \
  "$(ratio "$ours" "$n")" ">= 5.00x python" \
  "$(awk -v a="$ours" -v n="$n" 'BEGIN { print (a >= 5 * n) ? "yes" : "NO" }')"
peak=$(field stream_decode peak_over_message "$d")
row "host stream decoding peak memory" "${peak}x message" "-" "-" "<= 2.50x message" \
  "$(met "$peak" "<=" 2.5)"

# ---- clipboard poller
note "clipboard poller: the agent's CPU over 30 s idle, then 30 s polling, without and with the" \
  "pasteboard's change counter (and a bare 100 ms wake-up); 3 alternating runs each (~8 min)"
: >"$results/clipboard.txt"
: >"$results/clipboard-counter.txt"
for _ in 1 2 3; do
  "$build/bench/clipboard/clipboard_poller_cpu" 30 fallback >>"$results/clipboard.txt" 2>&1 || true
  "$build/bench/clipboard/clipboard_poller_cpu" 30 counter >>"$results/clipboard-counter.txt" 2>&1 ||
    true
done
# clipboardRow NAME FILE BUDGET: one row from the three runs in FILE, met when the median of the
# share above idle is at most BUDGET (% of one core).
clipboardRow() {
  local name=$1 c=$2 budget=$3 idle polling above a
  idle=$(sed -n 's/^  idle: .*CPU (\([0-9.]*\)% of one core).*/\1/p' "$c")
  polling=$(sed -n 's/^  polling: .*CPU (\([0-9.]*\)% of one core).*/\1/p' "$c")
  above=$(sed -n 's/^  poller above idle: \([-0-9.]*\)% of one core.*/\1/p' "$c")
  [[ $(wc -l <<<"$above") -eq 3 && -n $above ]] || { tail -n 20 "$c" >&2; exit 1; }
  a=$(median <<<"$above")
  row "$name" "$(stats <<<"$polling" | shown %.3f %core)" "$(stats <<<"$idle" | shown %.3f %core)" \
    "$(printf '%+.3f' "$a")" "<= +$budget above idle" "$(met "$a" "<=" "$budget")"
}
clipboardRow "clipboard poller CPU, no change counter (100 ms)" "$results/clipboard.txt" 1.000
clipboardRow "clipboard poller CPU, change counter (100 ms)" "$results/clipboard-counter.txt" 0.050
# A pass with the counter is little more than a wake-up: what a bare 100 ms wake-up costs here.
c=$results/clipboard-counter.txt
polling=$(sed -n 's/^  polling: .*CPU (\([0-9.]*\)% of one core).*/\1/p' "$c")
floor=$(sed -n 's/^  wake-up floor: .*CPU (\([0-9.]*\)% of one core).*/\1/p' "$c")
row "clipboard poller CPU, change counter vs a bare wake-up" \
  "$(stats <<<"$polling" | shown %.3f %core)" "$(stats <<<"$floor" | shown %.3f %core)" \
  "$(ratio "$(median <<<"$polling")" "$(median <<<"$floor")")" "report only" "-"

# ---- start-up
note "start-up: exec to the first envelope (daemon in its namespaces) vs exec of /bin/true, 5 runs"
"$build/bench/daemon/daemon_bench" startup 5 >"$results/startup.txt" 2>&1 ||
  { tail -n 20 "$results/startup.txt" >&2; exit 1; }
s=$results/startup.txt
ours=$(field startup ours_ms "$s") anchor=$(field startup anchor_ms "$s")
row "start-up to first envelope" "$(stats <<<"$ours" | shown %.1f ms)" \
  "$(stats <<<"$anchor" | shown %.1f ms)" \
  "$(ratio "$(median <<<"$ours")" "$(median <<<"$anchor")")" "report only" "-"
note "start-up: kivo-vm-tools version vs /bin/true with hyperfine"
hyperfine -N --style none --warmup 5 --runs 30 --export-json "$results/hyperfine.json" \
  "$build/kivo-vm-tools version" /bin/true >"$results/hyperfine.txt" 2>&1 ||
  { tail -n 20 "$results/hyperfine.txt" >&2; exit 1; }
python3 - "$results/hyperfine.json" >"$results/hyperfine.figures" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(r["times"])
    print("%.2f %.2f %.2f" % (r["median"] * 1e3, t[0] * 1e3, t[-1] * 1e3))
EOF
ours=$(sed -n 1p "$results/hyperfine.figures") anchor=$(sed -n 2p "$results/hyperfine.figures")
row "start-up of 'kivo-vm-tools version'" "$(shown %.1f ms <<<"$ours")" \
  "$(shown %.1f ms <<<"$anchor")" "$(ratio "${ours%% *}" "${anchor%% *}")" "report only" "-"

note "start-up in instructions (callgrind): 'kivo-vm-tools version', /bin/true, the daemon to" \
  "its first envelope (~1 min)"
"$build/bench/daemon/daemon_bench" instructions >"$results/startup-instructions.txt" 2>&1 ||
  { tail -n 20 "$results/startup-instructions.txt" >&2; exit 1; }
s=$results/startup-instructions.txt
anchor=$(field instructions true "$s")
for counted in "version:start-up of 'kivo-vm-tools version'" "startup:start-up to first envelope"; do
  ours=$(field instructions "${counted%%:*}" "$s")
  row "${counted#*:} (instructions)" "$ours instr" "$anchor instr" "$(ratio "$ours" "$anchor")" \
    "report only" "-"
done

# ---- micro-benchmarks
note "micro-benchmarks (Google Benchmark, 3 repetitions)"
"$build/bench/micro/micro_bench" --benchmark_repetitions=3 --benchmark_min_time=0.2 \
  --benchmark_out="$results/micro.json" --benchmark_out_format=json >"$results/micro.txt" 2>&1 ||
  { tail -n 20 "$results/micro.txt" >&2; exit 1; }
python3 - "$results/micro.json" >"$results/micro.figures" <<'EOF'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b["real_time"])
for name, times in runs.items():
    times.sort()
    print(name, times[len(times) // 2], times[0], times[-1])
EOF
while read -r name median min max; do
  row "micro: $name" "$(shown %.0f ns <<<"$median $min $max")" "-" "-" "report only" "-"
done <"$results/micro.figures"

# ---- the report
echo
echo "kivo-vm-tools benchmarks, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "Each figure: median [min..max] of its runs. Other work on this machine moves the absolute" \
  "numbers; read the ratios."
echo
{
  printf 'figure\tours\tanchor\tratio\tbudget\tmet\n'
  cat "$table"
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 1; r <= NR; r++) {
      line = ""
      for (i = 1; i <= 6; i++) line = line sprintf(i < 6 ? "%-" w[i] + 2 "s" : "%s", cell[r, i])
      print line
    }
  }'
echo
echo "raw output of each benchmark: $results/"
