#!/usr/bin/env bash
# Start-up and idle memory of the program beside a bare Qt Widgets window, on
# one virtual X server (Xvfb) where the tests' stand-in tray docks the
# program's icon, as on a desktop with a taskbar:
#   first frame: from the process's start to the first paint of the shown
#                window (for the program, the fallback page shown while the
#                start-up runs);
#   home frame:  from the process's start to the home page's first paint;
#   idle memory: resident set size after 10 s of quiet on the home page (the
#                bare window: 10 s after its first frame).
# The figure is the home frame over the bare window's first frame. Then, on
# a line of its own, the home frame without a tray on the same display, where
# the icon's attempts hold the start-up for seconds (no idle memory there).
#
# Run:   bench/host_startup.sh            (builds what it needs first)
# Knobs: RUNS (5) runs of each, alternating, all pinned to CORE (1);
#        NO_TRAY_RUNS (3); IDLE_S (10) quiet time; SMAPS_DIR=<dir> keeps
#        /proc/PID/smaps and smaps_rollup of each program's last run there.
#        LOG_DIR=<dir> keeps each run's console output (with the paint lines)
#        and, at the end, the application's and the host's log files there;
#        JOBS (all cores) parallel build jobs.
# Quote ratios, not times: the VM's cores differ in speed from moment to
# moment, which is also why the baseline runs on the same core, back to back.
#
# Release build in build/host-bench, made for a local service: the service
# takes a free port (TOLVO_SERVICE_PORT picks one) and the program is pointed
# at it through TOLVO_LOCAL_SERVER.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
no_tray_runs=${NO_TRAY_RUNS:-3}
idle=${IDLE_S:-10}
smaps_dir=${SMAPS_DIR:-}
log_dir=${LOG_DIR:-}
core=${CORE:-1}
build=build/host-bench

# A local-service build; the address it was built with is replaced at run time.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCH=ON \
  -DTEST_SERVER= -DLOCAL_SERVER=127.0.0.1:18443 >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target TolvoVPN app tolvo_plugins tolvo-test-service bare_window \
  host_tray_helper
bin=$build/bin

scratch=$(mktemp -d /tmp/tolvo-bench.XXXXXX)
service_pid=
xvfb_pid=
tray_pid=
tray_in=
stop_tray() {
  [[ -n $tray_pid ]] && kill "$tray_pid" 2>/dev/null || true
  [[ -n $tray_pid ]] && wait "$tray_pid" 2>/dev/null || true
  [[ -n $tray_in ]] && exec {tray_in}>&-
  tray_pid= tray_in=
}
cleanup() {
  stop_tray
  if [[ -n $log_dir ]]; then
    mkdir -p "$log_dir"
    find "$XDG_DATA_HOME" -name '*.log' -exec cp {} "$log_dir/" \; 2>/dev/null || true
  fi
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
  XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime TOLVO_INSTANCE_NAME=tolvo-bench-$$
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 >"$scratch/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s $scratch/display ]] && break; sleep 0.1; done
[[ -s $scratch/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$scratch/display")" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

# The stand-in tray keeps its selection while its standard input is open:
# a FIFO this shell holds open, so that $! is the helper itself (wait on a
# pipeline's last member waits for the whole pipeline).
start_tray() {
  mkfifo "$scratch/tray.in"
  "$bin/host_tray_helper" <"$scratch/tray.in" >"$scratch/tray" 2>&1 &
  tray_pid=$!
  exec {tray_in}>"$scratch/tray.in"
  for _ in $(seq 100); do grep -q '^ready$' "$scratch/tray" && return 0; sleep 0.05; done
  echo "the stand-in tray did not start" >&2
  return 1
}

. testing/service/service.sh
tolvo_start_service "$bin/tolvo-test-service" "$scratch/service.log" --demo || exit 1

# Waits up to $2 polls of 25 ms for a line "$1 <ns>" in $3 and prints the ns.
wait_for() {
  local line=
  for _ in $(seq "$2"); do
    line=$(grep -m1 "^$1 " "$3" || true)
    [[ -n $line ]] && break
    sleep 0.025
  done
  echo "${line#"$1 "}"
}

# One run: prints "<us to first paint> <us to home paint> <idle RSS in KiB>";
# the bare window has no home page and prints 0 for it. $3: quiet seconds
# before the memory is read (0: no reading).
measure() {
  local name=$1 home=$2 quiet=$3
  shift 3
  local out=$scratch/out
  : >"$out"
  local start
  start=$(date +%s%N)
  TOLVO_BENCH_REPORT=1 taskset -c "$core" "$@" >"$out" 2>/dev/null &
  local pid=$!
  local first home_ns=
  first=$(wait_for first-paint 400 "$out")
  [[ -n $first && $home == 1 ]] && home_ns=$(wait_for home-first-paint 1200 "$out")
  local rss=0
  if ((quiet > 0)); then
    sleep "$quiet"
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    if [[ -n $smaps_dir ]]; then
      mkdir -p "$smaps_dir"
      cp "/proc/$pid/smaps" "$smaps_dir/$name.smaps" 2>/dev/null || true
      cp "/proc/$pid/smaps_rollup" "$smaps_dir/$name.smaps_rollup" 2>/dev/null || true
    fi
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ -n $log_dir ]]; then
    mkdir -p "$log_dir"
    run_no=$((run_no + 1))
    cp "$out" "$log_dir/$run_no-$name.out"
  fi
  [[ -n $first ]] || { echo "no first paint from $*" >&2; return 1; }
  [[ $home == 0 || -n $home_ns ]] || { echo "no home page from $*" >&2; return 1; }
  echo "$(( (first - start) / 1000 )) $(( home == 1 ? (home_ns - start) / 1000 : 0 )) $rss"
}

run_no=0
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

start_tray
: >"$scratch/bare" && : >"$scratch/host"
for _ in $(seq "$runs"); do
  measure bare_window 0 "$idle" "$bin/bare_window" >>"$scratch/bare"
  measure TolvoVPN 1 "$idle" "$bin/TolvoVPN" >>"$scratch/host"
done
grep -q '^dock ' "$scratch/tray" || { echo "the program's icon never docked in the stand-in tray" >&2; exit 1; }
stop_tray

: >"$scratch/notray"
for _ in $(seq "$no_tray_runs"); do
  measure TolvoVPN 1 0 "$bin/TolvoVPN" >>"$scratch/notray"
done

bare_us=$(cut -d' ' -f1 "$scratch/bare" | median)
host_us=$(cut -d' ' -f1 "$scratch/host" | median)
home_us=$(cut -d' ' -f2 "$scratch/host" | median)
bare_kb=$(cut -d' ' -f3 "$scratch/bare" | median)
host_kb=$(cut -d' ' -f3 "$scratch/host" | median)
notray_us=$(cut -d' ' -f2 "$scratch/notray" | median)
awk -v bu="$bare_us" -v hu="$host_us" -v mu="$home_us" -v bk="$bare_kb" -v hk="$host_kb" -v nu="$notray_us" \
  -v n="$runs" -v nn="$no_tray_runs" -v idle="$idle" 'BEGIN {
  printf "medians of %d runs each, Xvfb with a stand-in tray, same core; idle RSS after %d s\n", n, idle
  printf "%-14s %14s %14s %12s\n", "", "first frame", "home frame", "idle RSS"
  printf "%-14s %11.1f ms %14s %8.1f MiB\n", "bare window", bu / 1000, "-", bk / 1024
  printf "%-14s %11.1f ms %11.1f ms %8.1f MiB\n", "TolvoVPN", hu / 1000, mu / 1000, hk / 1024
  printf "%-14s %13.2fx %13.2fx %11.2fx   (home frame and idle RSS over the bare window)\n", "ratio", hu / bu, mu / bu, hk / bk
  printf "no tray on the display: home frame %.1f ms (median of %d)\n", nu / 1000, nn
}'
