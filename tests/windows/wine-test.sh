#!/usr/bin/env bash
# tezora-read.exe and tezora-sim.exe under Wine, against the Linux build of
# the same programs over loopback: what a Windows user sees must be what a
# Linux user sees, apart from line ends.
# wine-test.sh CASE READ_EXE SIM_EXE LINUX_READ LINUX_SIM, with WINEPREFIX
# set to a prefix that `wineboot` has made. Prints "ok" when the case passes.

case_name=$1
READ_EXE=$2
SIM_EXE=$3
TEZORA_READ=$4
TEZORA_SIM=$5
source "$(dirname "$0")/../poll/poll-test-lib.sh"

[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
command -v wine >/dev/null || fail "Debian's wine is not installed (scripts/install-deps installs it)"
for program in "$TEZORA_READ" "$TEZORA_SIM"; do
  [ -x "$program" ] || fail "$program is missing: build the default preset first"
done
# Console programs need no display; without one Wine opens no window either.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all LC_ALL=C
cd "$work"

# win PROGRAM ARGS...: the Windows program under Wine, at most 60 s.
win() { timeout 60 wine "$@"; }

# status_of COMMAND...: its status; stdout in $work/out, stderr in $work/err.
status_of() {
  local status=0
  "$@" >"$work/out" 2>"$work/err" || status=$?
  echo "$status"
}

# expect STATUS ERR_PATTERN COMMAND...: runs it and checks both; an empty
# pattern wants nothing on stderr.
expect() {
  local want=$1 pattern=$2 status
  shift 2
  status="$(status_of "$@")"
  [ "$status" = "$want" ] || fail "$*: status $status, not $want: $(cat "$work/err")"
  if [ -z "$pattern" ]; then
    [ ! -s "$work/err" ] || fail "$*: stderr: $(cat "$work/err")"
  else
    grep -Eq -- "$pattern" "$work/err" || fail "$*: stderr does not match $pattern: $(cat "$work/err")"
  fi
}

# lines_at_least N PATTERN FILE: FILE has N lines that match.
lines_at_least() {
  local count
  count="$(grep -cs -- "$2" "$3")" || true
  [ "${count:-0}" -ge "$1" ]
}

# Every line of FILE ends with CR LF, as text written on Windows does.
crlf_only() { [ -s "$1" ] && ! grep -qv $'\r$' "$1"; }
# The output without its time stamps, which two readings never share.
timeless() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z/TIME/' "$1"; }

# start_linux_sim [OPTIONS...]: a Linux tezora-sim on a free port ($sim_port).
start_linux_sim() {
  "$TEZORA_SIM" --port 0 --no-drift "$@" >"$work/sim.port" 2>"$work/sim.log" &
  started+=($!)
  wait_for 100 test -s "$work/sim.port" || fail "tezora-sim printed no port"
  sim_port="$(head -n 1 "$work/sim.port")"
}

case "$case_name" in
outputs)
  # Each output of the Windows reader is the Linux reader's, line for line,
  # with CR LF line ends; the Bulgarian headings of the table come as UTF-8.
  start_linux_sim
  for format in table --json --csv --csv-excel; do
    options=()
    [ "$format" = table ] || options=("$format")
    status="$(status_of win "$READ_EXE" "${options[@]}" "127.0.0.1:$sim_port")"
    [ "$status" = 0 ] || fail "$format: status $status: $(cat "$work/err")"
    crlf_only "$work/out" || fail "$format: lines without CR LF: $(od -c "$work/out" | head)"
    tr -d '\r' <"$work/out" >"$work/windows.txt"
    "$TEZORA_READ" "${options[@]}" "127.0.0.1:$sim_port" >"$work/linux.txt" ||
      fail "$format: the Linux reader failed"
    diff <(timeless "$work/windows.txt") <(timeless "$work/linux.txt") >&2 ||
      fail "$format: Windows and Linux outputs differ"
  done
  win "$READ_EXE" "127.0.0.1:$sim_port" | grep -q 'Моментни стойности' ||
    fail "the table's heading is not UTF-8"
  head -c 3 "$work/windows.txt" | od -An -tx1 | grep -q 'ef bb bf' ||
    fail "--csv-excel has no byte order mark"
  jq -e '.values.voltage_a == 230 and .error == null' <(win "$READ_EXE" --json "127.0.0.1:$sim_port") \
    >/dev/null || fail "the JSON reading's values"
  ;;
fleet)
  # Five Linux meters listed in a targets file with CR LF line ends, a quoted
  # name and a comment, given by a relative and by an absolute Windows path.
  "$TEZORA_SIM" --meters 5 --port 0 --no-drift >"$work/meters.txt" 2>"$work/sim.log" &
  started+=($!)
  wait_for 100 lines_at_least 5 '^127' "$work/meters.txt" ||
    fail "tezora-sim did not list five meters"
  mkdir -p "$work/my meters"
  {
    echo "# the meters of the test"
    sed '1s/$/ name="Hall #1"/' "$work/meters.txt"
  } | sed 's/$/\r/' >"$work/my meters/list.txt"
  absolute="$(wine winepath -w "$work/my meters/list.txt" 2>/dev/null | tr -d '\r')"
  [[ "$absolute" == *'\my meters\list.txt' ]] || fail "winepath gave $absolute"
  for path in 'my meters\list.txt' "$absolute"; do
    status="$(status_of win "$READ_EXE" --json --targets "$path")"
    [ "$status" = 0 ] || fail "--targets $path: status $status: $(cat "$work/err")"
    [ "$(jq -r 'select(.error == null) | .name' "$work/out" | grep -c .)" = 5 ] ||
      fail "--targets $path: $(cat "$work/out")"
    jq -r .name "$work/out" | grep -qx 'Hall #1' || fail "the quoted name: $(cat "$work/out")"
  done
  expect 64 '^tezora-read: my meters\\none\.txt: No such file or directory' \
    win "$READ_EXE" --targets 'my meters\none.txt'
  ;;
statuses)
  # The documented exit statuses, each with its message; 0 is the other cases'.
  start_linux_sim --fault silent
  expect 1 '14 values missing: voltage: no reply within 50 ms' \
    win "$READ_EXE" --read-timeout 50 "127.0.0.1:$sim_port"
  # Nothing listens on the discard port.
  expect 2 '^tezora-read: .*127\.0\.0\.1:9' win "$READ_EXE" --connect-timeout 500 127.0.0.1 9
  expect 2 '^tezora-read: Cannot open serial:COM200: no such device' \
    win "$READ_EXE" serial:COM200
  expect 64 'PORT must be a whole number from 1 to 65535, not "65536"' \
    win "$READ_EXE" 127.0.0.1 65536
  expect 64 'give a serial device as a COM port \(serial:COM3\), not "serial:/dev/ttyUSB0"' \
    win "$READ_EXE" serial:/dev/ttyUSB0
  expect 64 'give a serial device as a COM port' win "$READ_EXE" serial:COM0
  status=0
  win "$READ_EXE" --simulate --json >/dev/full 2>"$work/err" || status=$?
  [ "$status" = 74 ] || fail "a full disk: status $status: $(cat "$work/err")"
  grep -q '^tezora-read: cannot write the output: No space left on device' "$work/err" ||
    fail "a full disk: $(cat "$work/err")"
  ;;
parse)
  # --parse with the packet codec's Bulgarian messages in UTF-8, and lines
  # of standard input with CR LF ends.
  expect 0 '' win "$READ_EXE" --parse '#A??U,E6,E5,E7*49\r\n'
  grep -q '^type=A net=?? command=U params=E6,E5,E7'$'\r''$' "$work/out" ||
    fail "the packet's fields: $(cat "$work/out")"
  expect 1 '' win "$READ_EXE" --parse '#A??U,E6,E5,E7*48\r\n'
  grep -q '^ETzBadChecksum: Некоректна контролна сума в пакета: "#A??U,E6,E5,E7\*48\\r\\n"\.' \
    "$work/out" || fail "the bad checksum's message: $(od -c "$work/out" | head)"
  printf '#A??U,E6,E5,E7*49\\r\\n\r\n#A??U*00\r\n' >"$work/packets.txt"
  status="$(status_of win "$READ_EXE" --parse - --json <"$work/packets.txt")"
  [ "$status" = 1 ] || fail "--parse -: status $status: $(cat "$work/err")"
  [ "$(jq -r .ok "$work/out" | tr '\n' ' ')" = "true false " ] || fail "--parse -: $(cat "$work/out")"
  ;;
sim)
  # tezora-sim.exe read by the Linux reader: one meter, a fleet, its log at a
  # backslash path; and a port another program holds stays an error.
  mkdir "$work/logs"
  win "$SIM_EXE" --port 0 --no-drift --log 'logs\sim.log' >"$work/exe.port" 2>"$work/exe.log" &
  started+=($!)
  wait_for 300 test -s "$work/exe.port" || fail "tezora-sim.exe printed no port: $(cat "$work/exe.log")"
  exe_port="$(head -n 1 "$work/exe.port" | tr -d '\r')"
  status="$(status_of "$TEZORA_READ" --json "127.0.0.1:$exe_port")"
  [ "$status" = 0 ] || fail "reading tezora-sim.exe: status $status: $(cat "$work/err")"
  jq -e '.values.voltage_a == 230 and .values.energy3_t1 == 123.456' "$work/out" >/dev/null ||
    fail "tezora-sim.exe's values: $(cat "$work/out")"
  wait_for 50 grep -q 'U' "$work/logs/sim.log" || fail "no request in logs\\sim.log"

  win "$SIM_EXE" --meters 3 --port 0 >"$work/fleet.txt" 2>"$work/fleet.log" &
  started+=($!)
  wait_for 300 lines_at_least 3 '^127' "$work/fleet.txt" ||
    fail "tezora-sim.exe did not list three meters: $(cat "$work/fleet.log")"
  status="$(status_of "$TEZORA_READ" --csv --no-header --targets "$work/fleet.txt")"
  [ "$status" = 0 ] || fail "reading the fleet of tezora-sim.exe: status $status: $(cat "$work/err")"
  [ "$(grep -c . "$work/out")" = 3 ] || fail "the fleet's rows: $(cat "$work/out")"

  expect 69 "^tezora-sim: cannot listen on 127\.0\.0\.1:$exe_port" win "$SIM_EXE" --port "$exe_port"
  ;;
console)
  # A console (here a pseudo-terminal, which Wine makes one of) shows the
  # Bulgarian texts as such, on stdout and on stderr, whatever its code page.
  command -v script >/dev/null || fail "script (util-linux) is not installed"
  start_linux_sim --fault bad-checksum
  # on_console FILE REDIRECTION ARGS...: tezora-read.exe on a terminal that
  # shows UTF-8, as Windows Terminal and the console of Windows 10 do; what
  # it showed in FILE.
  on_console() {
    local file=$1 redirection=$2 line
    shift 2
    line="$(printf '%q ' wine "$READ_EXE" "$@") $redirection"
    LC_ALL=C.UTF-8 timeout 60 script -qec "$line" /dev/null >"$work/$file" || true
  }
  on_console stdout '' --parse '#A??U,E6,E5,E7*48\r\n'
  on_console stderr '>/dev/null' --read-timeout 100 "127.0.0.1:$sim_port"
  # Wine's console moves the cursor over blanks rather than print them: words only.
  for words in stdout:ETzBadChecksum: stdout:Некоректна stdout:контролна stderr:voltage: \
    stderr:Некоректна stderr:контролна; do
    grep -q -- "${words#*:}" "$work/${words%%:*}" ||
      fail "the console does not show ${words#*:}: $(sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' "$work/${words%%:*}" | head -5)"
  done
  ;;
ctrl-c)
  # Wine turns SIGINT into the console's Ctrl-C event, which reaches the
  # handler a Windows console's Ctrl-C reaches: the watch ends after the
  # reading under way, with its summary, and the status of the readings.
  wine "$READ_EXE" --simulate --json --watch 0.1 >"$work/out" 2>"$work/err" &
  pid=$!
  started+=("$pid")
  wait_for 300 test -s "$work/out" || fail "no reading within 30 s: $(cat "$work/err")"
  kill -INT "$pid"
  status=0
  gone() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for 100 gone || fail "the watch did not end within 10 s"
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "status $status after Ctrl-C: $(cat "$work/err")"
  grep -Eq '^tezora-read: [1-9][0-9]* readings?, 0 values missing, 0 resends, 0 time-outs' \
    "$work/err" || fail "no summary: $(cat "$work/err")"
  ;;
serial)
  # A bus of Linux meters on one end of a pseudo-terminal pair, the other end
  # Wine's COM9: the Windows serial code (exclusive open, PurgeComm, settings).
  command -v socat >/dev/null || fail "Debian's socat is not installed"
  socat -d -d "pty,raw,echo=0,link=$work/bus" "pty,raw,echo=0,link=$work/line" \
    2>"$work/socat.log" &
  started+=($!)
  wait_for 100 grep -qs 'starting data transfer loop' "$work/socat.log" ||
    fail "socat made no pseudo-terminal pair"
  "$TEZORA_SIM" --bus --meters 2,5 --serial "$work/bus" --no-drift >"$work/meters.txt" \
    2>"$work/sim.log" &
  started+=($!)
  wait_for 100 lines_at_least 2 '^serial:' "$work/meters.txt" || fail "tezora-sim did not serve the bus"
  ln -sfn "$(readlink -f "$work/line")" "$WINEPREFIX/dosdevices/com9"
  printf 'serial:COM9 net=2\r\nserial:COM9 net=5 name=five\r\n' >"$work/targets.txt"
  status="$(status_of win "$READ_EXE" --json --targets targets.txt)"
  rm -f "$WINEPREFIX/dosdevices/com9"
  [ "$status" = 0 ] || fail "the bus on COM9: status $status: $(cat "$work/err")"
  [ "$(jq -r 'select(.error == null and .address == "serial:COM9") | .net' "$work/out" | sort |
    tr '\n' ' ')" = "2 5 " ] || fail "the bus on COM9: $(cat "$work/out")"
  # No meter answers to net 7: each read of the device ends at its deadline
  # and the next request goes out over the same line.
  ln -sfn "$(readlink -f "$work/line")" "$WINEPREFIX/dosdevices/com9"
  expect 1 '14 values missing: voltage: no reply within 50 ms' \
    win "$READ_EXE" --read-timeout 50 --net 7 serial:COM9
  rm -f "$WINEPREFIX/dosdevices/com9"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo ok
