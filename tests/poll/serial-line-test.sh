#!/usr/bin/env bash
# tezora-read and tezora-poll with meters on a serial line: a simulated bus on
# one end of a socat pseudo-terminal pair, the program on the other.
# serial-line-test.sh CASE TEZORA_POLL TEZORA_SIM TEZORA_READ. Prints "ok"
# when the case passes.

case_name=$1
TEZORA_POLL=$2
TEZORA_SIM=$3
TEZORA_READ=$4
source "$(dirname "$0")/poll-test-lib.sh"

command -v socat >/dev/null || fail "Debian's socat is not installed"

# start_line NETS: the meters NETS (2,5) on a bus at $work/bus, reached
# through $work/line.
start_line() {
  socat -d -d "pty,raw,echo=0,link=$work/bus" "pty,raw,echo=0,link=$work/line" \
    2>"$work/socat.log" &
  started+=($!)
  pair_ready() { grep -qs 'starting data transfer loop' "$work/socat.log"; }
  wait_for 100 pair_ready || fail "socat made no pseudo-terminal pair"
  bus_meters=$(tr , '\n' <<<"$1" | wc -l)
  "$TEZORA_SIM" --bus --meters "$1" --serial "$work/bus" --no-drift \
    >"$work/meters.txt" 2>"$work/sim.log" &
  started+=($!)
  sim_ready() { [ "$(grep -cs '^serial:' "$work/meters.txt")" = "$bus_meters" ]; }
  wait_for 100 sim_ready || fail "tezora-sim did not serve the bus"
}

# read_status ARGS...: tezora-read's status, its stdout in $work/out, its
# stderr in $work/err.
read_status() {
  local status=0
  "$TEZORA_READ" "$@" >"$work/out" 2>"$work/err" || status=$?
  echo "$status"
}

case "$case_name" in
reader)
  # Two meters of the bus read exactly, a third network number nobody
  # answers costing its own time-outs only; JSON and CSV name the device.
  start_line 2,5
  line="serial:$work/line"
  printf '%s net=2\n%s net=5 name=five baud=9600\n%s net=3\n' "$line" "$line" "$line" \
    >"$work/targets.txt"
  status="$(read_status --json --read-timeout 100 --targets "$work/targets.txt")"
  [ "$status" = 1 ] || fail "a bus with a silent meter: status $status: $(cat "$work/err")"
  jq -e --arg line "$line" 'select(.address != $line or .port != null)' "$work/out" &&
    fail "address or port of a serial meter: $(cat "$work/out")"
  complete="$(jq -r 'select(.error == null and ([.values[]] | all(. != null))) | .net' \
    "$work/out" | sort | tr '\n' ' ')"
  [ "$complete" = "2 5 " ] || fail "meters read whole: $complete: $(cat "$work/out")"
  jq -r 'select(.net == 3) | .error' "$work/out" | grep -q 'no reply within 100 ms' ||
    fail "the silent meter: $(cat "$work/out")"

  # The device on the command line, at 9600 8N1.
  status="$(read_status --csv --net 5 "$line")"
  [ "$status" = 0 ] || fail "serial:DEVICE --net 5: status $status: $(cat "$work/err")"
  tail -n 1 "$work/out" | grep -q "^[^,]*,$line,$line,,5," || fail "CSV row: $(cat "$work/out")"

  # A device that is not there, one another program holds, one this user may
  # not open: status 2, and the reason.
  status="$(read_status "serial:$work/none" --net 2)"
  [ "$status" = 2 ] && grep -q "Cannot open serial:$work/none: no such device" "$work/err" ||
    fail "a missing device: status $status: $(cat "$work/err")"
  exec 9<"$work/line"
  flock -n 9 || fail "flock did not take the device"
  status="$(read_status "$line" --net 2)"
  [ "$status" = 2 ] && grep -q "Cannot open $line: in use, another program holds it" "$work/err" ||
    fail "a device in use: status $status: $(cat "$work/err")"
  exec 9<&-
  if [ "$(id -u)" = 0 ]; then
    device="$(readlink -f "$work/line")"
    status=0
    setpriv --reuid=65534 --regid=65534 --clear-groups "$TEZORA_READ" "serial:$device" --net 2 \
      >/dev/null 2>"$work/err" || status=$?
    [ "$status" = 2 ] && grep -q "Cannot open serial:$device: this user may not open it" "$work/err" ||
      fail "a device this user may not open: status $status: $(cat "$work/err")"
  fi
  ;;

poll)
  # Both meters of the bus up under the names of their line, the bus's pass
  # time measured; a missing device is a failed reading with its reason, the
  # daemon lives on.
  start_line 2,5
  line="serial:$work/line"
  cat >"$work/body.yaml" <<EOF
interval: 300ms
timeouts: {connect: 500ms, read: 300ms}
history: history.sqlite
meters:
  - {address: "$line", net: 2}
  - {address: "$line", net: 5, serial: {baud: 9600, data_bits: 8, parity: none, stop_bits: 1}}
  - {address: "serial:$work/none", name: gone}
EOF
  start_poll
  up() { sed -n "s|^tezora_up{meter=\"$1\"[^}]*} ||p" "$work/body"; }
  bus_and_meters() {
    [ "$(http GET /metrics)" = 200 ] && [ "$(up "$line net=2")" = 1 ] &&
      [ "$(up "$line net=5")" = 1 ] && [ "$(up gone)" = 0 ] &&
      grep -q "^tezora_poll_bus_pass_seconds{bus=\"$line\"} " "$work/body"
  }
  wait_for 100 bus_and_meters || fail "meters of the bus: $(grep -E '^tezora_(up|poll_bus)' "$work/body")"
  [ "$(http GET '/api/v1/meters?filter=gone')" = 200 ] || fail "/api/v1/meters"
  grep -q "Cannot open serial:$work/none: no such device" "$work/body" ||
    fail "the missing device's reason: $(cat "$work/body")"
  stop_poll TERM
  [ "$poll_status" = 0 ] || fail "SIGTERM ended with status $poll_status"
  "$TEZORA_POLL" export --history "$work/history.sqlite" --csv >"$work/export.csv" ||
    fail "export failed"
  [ "$(cut -d, -f2-5 "$work/export.csv" | grep ",$line,,[25]$" | sort -u | wc -l)" = 2 ] ||
    fail "the history's serial meters: $(cut -d, -f2-5 "$work/export.csv" | sort -u)"
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
echo ok
