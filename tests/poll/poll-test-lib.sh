# Helpers of the tests that run the built tezora-poll as a process, sourced
# by bash scripts that set TEZORA_POLL and TEZORA_SIM to the programs. Every
# wait is bounded, every port is on loopback, and whatever a test starts is
# stopped when it ends.

set -euo pipefail

work="$(mktemp -d)"
started=()

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] && sed "s|^|  $(basename "$log"): |" "$log" | tail -n 30 >&2
  done
  exit 1
}

# wait_for TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds, for
# at most TENTHS tries.
wait_for() {
  local tries=$1 i=0
  shift
  until "$@"; do
    i=$((i + 1))
    [ "$i" -lt "$tries" ] || return 1
    sleep 0.1
  done
}

# start_sim N [OPTIONS...]: N simulated meters on free ports; their target
# lines in $work/meters.txt.
start_sim() {
  local count=$1
  shift
  "$TEZORA_SIM" --meters "$count" --port 0 "$@" >"$work/meters.txt" 2>"$work/sim.log" &
  started+=($!)
  sim_ready() { [ "$(grep -c '^[0-9[]' "$work/meters.txt" 2>/dev/null)" -ge "$count" ]; }
  wait_for 100 sim_ready || fail "tezora-sim did not list $count meters"
}

# The meters' addresses, one a line, sorted.
meter_addresses() { sed 's/ .*//' "$work/meters.txt" | grep . | sort; }

# http METHOD PATH [CURL OPTIONS...]: prints the status code; the body is
# left in $work/body.
http() {
  local method=$1 path=$2
  shift 2
  curl -sS -X "$method" --max-time 20 -o "$work/body" -w '%{http_code}' "$@" \
    "http://127.0.0.1:$port$path"
}

poll_gone() { ! kill -0 "$poll_pid" 2>/dev/null; }
# Ready, or answering 401 under auth.
poll_ready() { poll_gone || [[ "$(http GET /-/ready 2>/dev/null)" =~ ^(200|401)$ ]]; }

# start_poll [OPTIONS...]: tezora-poll with $work/body.yaml behind a listen
# line on a free port that the system picks and the start line names
# ($port), its log in $work/poll.log, its process $poll_pid.
start_poll() {
  local status
  { echo 'listen: "127.0.0.1:0"'; cat "$work/body.yaml"; } >"$work/poll.yaml"
  # Emptied here: the daemon's own redirection happens in its process, after
  # this shell may already have read an earlier daemon's start line.
  : >"$work/poll.log"
  "$TEZORA_POLL" --config "$work/poll.yaml" "$@" 2>"$work/poll.log" &
  poll_pid=$!
  started+=("$poll_pid")
  poll_started() { poll_gone || grep -q ' started: ' "$work/poll.log"; }
  wait_for 300 poll_started || fail "tezora-poll did not start within 30 s"
  if poll_gone; then
    status=0
    wait "$poll_pid" || status=$?
    fail "tezora-poll ended with status $status"
  fi
  port="$(sed -n 's/.* started: .*, listen 127\.0\.0\.1:\([0-9]*\) (.*/\1/p' "$work/poll.log")"
  [ -n "$port" ] || fail "the start line names no port"
  wait_for 300 poll_ready || fail "tezora-poll was not ready within 30 s"
}

# stop_poll SIGNAL: sends it and waits; the exit status in $poll_status.
stop_poll() {
  poll_status=0
  kill "-$1" "$poll_pid"
  wait "$poll_pid" || poll_status=$?
}

# start_prometheus: Debian's Prometheus server on $work/prometheus.yml, on a
# free loopback port ($server_port), its data in $work/data, its log in
# $work/prometheus.log. Fails the test without it: scripts/install-deps
# installs it, so that a broken set-up shows.
start_prometheus() {
  local prometheus attempt
  prometheus="$(command -v prometheus || true)"
  [ -n "$prometheus" ] || fail "prometheus is not installed (scripts/install-deps installs it)"
  server_gone() { ! kill -0 "$server_pid" 2>/dev/null; }
  # Ready by its own log: another server on that port (a daemon of another
  # test answers /-/ready too) must not pass for this one.
  server_ready() {
    server_gone || grep -q 'Server is ready to receive web requests' "$work/prometheus.log"
  }
  # Its own free port, found as tezora-poll's is: tried until one is free.
  for attempt in 1 2 3 4 5 6 7 8; do
    server_port=$((20000 + RANDOM % 40000))
    [ "$server_port" != "$port" ] || continue
    rm -rf "$work/data"
    "$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
      --web.listen-address="127.0.0.1:$server_port" 2>"$work/prometheus.log" &
    server_pid=$!
    started+=("$server_pid")
    wait_for 300 server_ready || fail "prometheus was not ready within 30 s"
    server_gone || return 0
    grep -q 'address already in use' "$work/prometheus.log" || fail "prometheus ended"
  done
  fail "no free port for prometheus"
}

# prometheus_query PROMQL LABEL: the label LABEL of each sample of the
# result, sorted.
prometheus_query() {
  curl -sf --get --data-urlencode "query=$1" "http://127.0.0.1:$server_port/api/v1/query" |
    jq -r ".data.result[].metric.$2" | sort
}
