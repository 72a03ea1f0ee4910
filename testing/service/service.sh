# Sourced by scripts/run and the benchmarks that run the program: starts the
# local test service in the background and points the client at the address
# the service itself reports, so the two cannot disagree.
#
#   tolvo_start_service <program> <log file> [service arguments...]
#
# Listens on a free port, or on TOLVO_SERVICE_PORT when that is set; its demo
# nodes always take free ports, so several services share the machine. On
# success sets service_pid and exports TOLVO_LOCAL_SERVER (host:port); when the
# service cannot take its port (TOLVO_SERVICE_PORT held by another program) or
# does not come up, prints why and returns 1.
tolvo_start_service() {
  local program=$1 log=$2
  shift 2
  local port=${TOLVO_SERVICE_PORT:-0}
  "$program" --port "$port" "$@" >"$log" 2>&1 &
  service_pid=$!
  local address= _ where="a free port"
  [[ $port != 0 ]] && where="port $port"
  for _ in $(seq 400); do
    address=$(sed -n 's|^tolvo-test-service: listening on ws://\(.*\)/ws$|\1|p' "$log")
    [[ -n $address ]] && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
      wait "$service_pid" 2>/dev/null || true
      service_pid=
      echo "error: the local test service could not start on $where:" >&2
      sed 's/^/  /' "$log" >&2
      [[ $port != 0 ]] && echo "Free port $port, or leave TOLVO_SERVICE_PORT unset for a free one." >&2
      return 1
    fi
    sleep 0.025
  done
  if [[ -z $address ]]; then
    kill "$service_pid" 2>/dev/null || true
    service_pid=
    echo "error: the local test service did not report its address within 10 s; its output:" >&2
    sed 's/^/  /' "$log" >&2
    return 1
  fi
  export TOLVO_LOCAL_SERVER=$address
}
