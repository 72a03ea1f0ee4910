#!/usr/bin/env bash
# Start-up and idle memory of the program beside a bare Qt Widgets window,
# measured in the same run on the offscreen platform, against the local test
# service:
#   first frame: from the process's start to the first paint of the shown
#                window (the program shows it with the application's first frame);
#   idle memory: resident set size after a quiet second and a half.
# Both run pinned to the same core, alternating, RUNS times each; the medians
# and their ratios are printed. Release build in build/host-bench. The service
# takes a free port (TOLVO_SERVICE_PORT picks one) and the program is pointed
# at it.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-15}
core=${CORE:-1}
build=build/host-bench

# A local-service build; the address it was built with is replaced at run time.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCH=ON \
  -DTEST_SERVER= -DLOCAL_SERVER=127.0.0.1:18443 >/dev/null
cmake --build "$build" -j "$(nproc)" --target TolvoVPN app tolvo_vpn_kit_plugin tolvo-test-service bare_window
bin=$build/bin

scratch=$(mktemp -d /tmp/tolvo-bench.XXXXXX)
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
  XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime TOLVO_INSTANCE_NAME=tolvo-bench-$$
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

. testing/service/service.sh
tolvo_start_service "$bin/tolvo-test-service" "$scratch/service.log" --demo || exit 1

# One run: prints "<ms to first paint> <idle RSS in KiB>".
measure() {
  local out=$scratch/out
  : >"$out"
  local start
  start=$(date +%s%N)
  TOLVO_BENCH_REPORT=1 taskset -c "$core" "$@" >"$out" 2>/dev/null &
  local pid=$!
  local line=
  for _ in $(seq 400); do
    line=$(grep -m1 '^first-paint ' "$out" || true)
    [[ -n $line ]] && break
    sleep 0.025
  done
  sleep 1.5
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -n $line ]] || { echo "no first paint from $*" >&2; return 1; }
  echo "$(( (${line#first-paint } - start) / 1000 )) $rss"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

: >"$scratch/bare" && : >"$scratch/host"
for _ in $(seq "$runs"); do
  measure "$bin/bare_window" >>"$scratch/bare"
  measure "$bin/TolvoVPN" >>"$scratch/host"
done

bare_us=$(cut -d' ' -f1 "$scratch/bare" | median)
host_us=$(cut -d' ' -f1 "$scratch/host" | median)
bare_kb=$(cut -d' ' -f2 "$scratch/bare" | median)
host_kb=$(cut -d' ' -f2 "$scratch/host" | median)
awk -v bu="$bare_us" -v hu="$host_us" -v bk="$bare_kb" -v hk="$host_kb" -v n="$runs" 'BEGIN {
  printf "medians of %d runs each, offscreen, same core\n", n
  printf "%-14s %12s %12s\n", "", "first frame", "idle RSS"
  printf "%-14s %9.1f ms %8.1f MiB\n", "bare window", bu / 1000, bk / 1024
  printf "%-14s %9.1f ms %8.1f MiB\n", "TolvoVPN", hu / 1000, hk / 1024
  printf "%-14s %11.2fx %11.2fx   (targets: 1.5x, 1.5x)\n", "ratio", hu / bu, hk / bk
}'
