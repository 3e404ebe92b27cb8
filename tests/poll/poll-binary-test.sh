#!/usr/bin/env bash
# The built tezora-poll as a process over simulated meters: poll-binary-test.sh
# CASE TEZORA_POLL TEZORA_SIM [MOSQUITTO]. Prints "ok" when the case passes.

case_name=$1
TEZORA_POLL=$2
TEZORA_SIM=$3
TEZORA_MOSQUITTO=${4:-}
source "$(dirname "$0")/poll-test-lib.sh"

# A bcrypt hash of "secret" at the lowest cost, so that the test stays quick.
secret_hash='$2b$04$DGkA8IQaB.fH3ZfKreId4ePzplBgUsHTDA14pXVyHS29KvA.m0HSC'

# Three meters read every 200 ms into a history.
fleet_config() {
  start_sim 3
  cat >"$work/body.yaml" <<EOF
interval: 200ms
timeouts: {connect: 500ms, read: 300ms}
history: history.sqlite
targets_files: [meters.txt]
EOF
}

# metric NAME: the value of a sample without labels in /metrics.
metric() {
  [ "$(http GET /metrics)" = 200 ] || return 1
  sed -n "s/^$1 //p" "$work/body"
}

every_meter_up() { [ "$(http GET /metrics)" = 200 ] && [ "$(grep -c '^tezora_up{.*} 1$' "$work/body")" -eq 3 ]; }

log_says() { grep -q "$1" "$work/poll.log"; }

# Debian's mosquitto on a free loopback port ($broker_port), anonymous,
# keeping nothing across a restart.
start_broker() {
  [ -n "$TEZORA_MOSQUITTO" ] || fail "Debian's mosquitto is not installed"
  local attempt
  # Its own word that it listens: a connection to the port could reach
  # another program that holds it, while this broker fails to bind and ends.
  broker_listens() {
    ! kill -0 "$broker_pid" 2>/dev/null || grep -q ' running$' "$work/broker.log"
  }
  for attempt in 1 2 3 4 5; do
    broker_port=$((20000 + RANDOM % 40000))
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" \
      >"$work/mosquitto.conf"
    [ ! -e "$work/broker.log" ] || mv "$work/broker.log" "$work/broker-$attempt.log"
    "$TEZORA_MOSQUITTO" -c "$work/mosquitto.conf" 2>"$work/broker.log" &
    broker_pid=$!
    started+=("$broker_pid")
    wait_for 300 broker_listens || fail "mosquitto did not listen within 30 s"
    ! kill -0 "$broker_pid" 2>/dev/null || return 0
  done
  fail "no free port for mosquitto in $attempt attempts"
}

# The retained status of the daemon on the broker.
broker_status() {
  mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t tezora/status -C 1 -W 2 2>/dev/null || true
}

# skip WHY: ends a case that this machine cannot run, for ctest to count as skipped.
skip() {
  echo "skipped: $*"
  exit 0
}

# The daemon's threads, and its address space in KiB.
poll_threads() { ls "/proc/$poll_pid/task" | wc -l; }
poll_vsz() { sed -n 's/^VmSize:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$poll_pid/status"; }

# Gone, or a zombie left for `wait`.
poll_exited() { [ ! -e "/proc/$poll_pid" ] || grep -q '^[^)]*) Z' "/proc/$poll_pid/stat" 2>/dev/null; }

# stop_poll_within TENTHS: SIGTERM, and the daemon must end within that time
# with status 0.
stop_poll_within() {
  kill -TERM "$poll_pid"
  wait_for "$1" poll_exited || fail "SIGTERM did not end tezora-poll within $(($1 / 10)) s"
  poll_status=0
  wait "$poll_pid" || poll_status=$?
  [ "$poll_status" = 0 ] || fail "SIGTERM ended with status $poll_status"
}

# A UDP name server on port 53 of a loopback address ($name_server) that
# reads every query and never answers, and a resolv.conf naming it that makes
# a lookup wait 30 s. $TEZORA_POLL then runs in a mount namespace of its own
# where that file is /etc/resolv.conf, so that nothing else sees it.
silent_name_server() {
  [ "$(id -u)" = 0 ] || skip "port 53 and a mount namespace need root"
  unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"
  name_server="127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).53"
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => $ARGV[0], LocalPort => 53, Proto => "udp")
      or die "cannot listen on $ARGV[0]:53: $!\n";
    open(my $ready, ">", $ARGV[1]) and close($ready);
    while (1) { $s->recv(my $query, 4096) }' "$name_server" "$work/dns.ready" 2>"$work/dns.log" &
  started+=($!)
  name_server_ready() { [ -e "$work/dns.ready" ]; }
  wait_for 50 name_server_ready || fail "the silent name server did not start"
  printf 'nameserver %s\noptions timeout:30 attempts:1\n' "$name_server" >"$work/resolv.conf"
  printf '#!/bin/sh\nexec unshare -m sh -c %s "%s" "%s" "$@"\n' \
    "'mount --bind \"\$0\" /etc/resolv.conf && exec \"\$@\"'" "$work/resolv.conf" "$TEZORA_POLL" \
    >"$work/poll-silent-dns"
  chmod +x "$work/poll-silent-dns"
  TEZORA_POLL="$work/poll-silent-dns"
}

case "$case_name" in
sigterm_writes_history)
  # Every meter read and up, then SIGTERM: status 0, and the history holds
  # readings of every meter, read back by the export.
  fleet_config
  start_poll
  wait_for 100 every_meter_up || fail "not every meter up"
  stop_poll TERM
  [ "$poll_status" = 0 ] || fail "SIGTERM ended with status $poll_status"
  log_says 'SIGTERM: stopping' || fail "no stop in the log"
  "$TEZORA_POLL" export --history "$work/history.sqlite" --csv >"$work/export.csv" ||
    fail "export failed"
  exported="$(cut -d, -f3,4 "$work/export.csv" | tail -n +2 | tr , : | sort -u)"
  [ "$exported" = "$(meter_addresses)" ] || fail "history meters: $exported"
  ;;

report)
  # The energy report of a history the daemon wrote, in its three forms: a
  # row of each meter in each, the CSV's header, the table's columns aligned;
  # and the usage errors, one line each and status 64.
  fleet_config
  start_poll
  wait_for 100 every_meter_up || fail "not every meter up"
  stop_poll TERM
  report() { "$TEZORA_POLL" report --history "$work/history.sqlite" --timezone UTC "$@"; }
  report --by month --csv >"$work/report.csv" || fail "report --csv failed"
  header="meter,start,end,hours,energy3_t1_kWh,energy3_t2_kWh,energy3_t3_kWh"
  header+=",energy3_total_kWh,energy2_t1_kWh,energy2_t2_kWh,complete,segments"
  [ "$(head -1 "$work/report.csv")" = "$header" ] || fail "CSV header: $(head -1 "$work/report.csv")"
  [ "$(tail -n +2 "$work/report.csv" | cut -d, -f1 | sort -u)" = "$(meter_addresses)" ] ||
    fail "CSV meters: $(cat "$work/report.csv")"
  ! tail -n +2 "$work/report.csv" | grep -v ',false,1$' ||
    fail "a month of a short run complete, or not one segment"
  report --by day --json >"$work/report.json" || fail "report --json failed"
  [ "$(jq -r .meter "$work/report.json" | sort -u)" = "$(meter_addresses)" ] ||
    fail "JSON meters: $(cat "$work/report.json")"
  ! jq -e 'select(.hours != 24 or (.energy3_total | type) != "number")' "$work/report.json" ||
    fail "a day not of 24 hours, or without energy"
  report --by week --table >"$work/report.table" || fail "report --table failed"
  [ "$(awk '{ print length($0) }' "$work/report.table" | sort -u | wc -l)" = 1 ] ||
    fail "table not aligned: $(cat "$work/report.table")"
  [ "$(wc -l <"$work/report.table")" -ge 4 ] || fail "table rows: $(cat "$work/report.table")"
  while read -ra words; do
    status=0
    report "${words[@]}" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 64 ] || fail "report ${words[*]}: status $status, not 64"
    [ "$(wc -l <"$work/err")" = 1 ] && grep -q '^tezora-poll report: ' "$work/err" ||
      fail "report ${words[*]}: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "report ${words[*]} printed: $(cat "$work/out")"
  done <<'EOF'
--by day
--by fortnight --csv
--by day --csv --json
--by day --csv --timezone Mars/Olympus_Mons
--by day --csv --since 2026-02-30
--by day --csv --since 2026-03-02 --until 2026-03-01
--by hour --csv --since 1990-01-01 --until 2026-01-01
EOF
  status=0
  "$TEZORA_POLL" report --history "$work/none.sqlite" --by day --csv 2>/dev/null || status=$?
  [ "$status" = 66 ] || fail "a missing history: status $status, not 66"
  ;;

reload_keeps_serving)
  # A bad configuration by SIGHUP or POST /-/reload is logged and the one in
  # use kept; a good one is taken, its meters counted in /metrics.
  fleet_config
  start_poll
  wait_for 100 every_meter_up || fail "not every meter up"
  cp "$work/poll.yaml" "$work/good.yaml"
  echo "interval: 5 parsecs" >>"$work/poll.yaml"
  kill -HUP "$poll_pid"
  wait_for 100 log_says 'keeping the configuration in use: .*poll.yaml:[0-9]*: interval' ||
    fail "the bad configuration was not logged"
  [ "$(metric tezora_poll_meters)" = 3 ] || fail "not serving the old configuration"
  [ "$(http POST /-/reload)" = 500 ] || fail "POST /-/reload of a bad configuration: not 500"
  grep -q 'see the log' "$work/body" || fail "500 without a word of the log"
  ! grep -q "$work" "$work/body" || fail "500 names a file: $(cat "$work/body")"
  # One meter fewer: the last line of the targets file goes.
  sed -i '$d' "$work/meters.txt"
  cp "$work/good.yaml" "$work/poll.yaml"
  kill -HUP "$poll_pid"
  wait_for 100 log_says 'reloaded .*: 2 meters' || fail "the good configuration was not taken"
  [ "$(metric tezora_poll_meters)" = 2 ] || fail "tezora_poll_meters is not 2 after SIGHUP"
  [ "$(http POST /-/reload)" = 200 ] || fail "POST /-/reload of a good configuration: not 200"
  # The endpoint follows the reloaded configuration too.
  echo "lifecycle: false" >>"$work/poll.yaml"
  [ "$(http POST /-/reload)" = 200 ] || fail "POST /-/reload of lifecycle: false: not 200"
  [ "$(http POST /-/reload)" = 403 ] || fail "POST /-/reload after lifecycle: false: not 403"
  kill -0 "$poll_pid" || fail "tezora-poll ended"
  ;;

auth)
  # With users, 401 and its challenge for no or wrong credentials; the
  # endpoints for the right ones. Neither password nor hash is logged.
  start_sim 1
  printf 'targets_files: [meters.txt]\nauth: {users: {alice: "%s"}}\n' "$secret_hash" \
    >"$work/body.yaml"
  start_poll
  while read -ra credentials; do
    [ "$(http GET /metrics -D "$work/headers" "${credentials[@]}")" = 401 ] ||
      fail "not 401 with '${credentials[*]}'"
    grep -qi '^WWW-Authenticate: Basic realm=' "$work/headers" || fail "no challenge"
    ! grep -q tezora_up "$work/body" || fail "metrics leaked with '${credentials[*]}'"
  done <<'EOF'

-u alice:wrong
-u bob:secret
-H Authorization:Basic!!
EOF
  [ "$(http GET /metrics -u alice:secret)" = 200 ] || fail "the right password is refused"
  grep -q '^tezora_poll_meters 1$' "$work/body" || fail "no metrics"
  # The JSON API behind the same door.
  [ "$(http GET /api/v1/meters)" = 401 ] || fail "the JSON API answers without credentials"
  [ "$(http GET /api/v1/meters -u alice:secret)" = 200 ] || fail "the JSON API refuses alice"
  grep -q '"total":1,' "$work/body" || fail "no meters in the JSON API"
  ! grep -q -e secret -e '\$2b\$' "$work/poll.log" || fail "a secret in the log"
  ;;

endpoints)
  # What each path and method gets, HEAD's Content-Length included.
  start_sim 1
  echo 'targets_files: [meters.txt]' >"$work/body.yaml"
  start_poll
  target="$(meter_addresses)"
  while read -r method path expected; do
    [ "$(http "$method" "$path")" = "$expected" ] || fail "$method $path: not $expected"
  done <<EOF
GET / 200
GET /metrics 200
GET /-/healthy 200
GET /-/ready 200
GET /probe?target=$target 200
GET /probe 400
GET /probe?target=nowhere 400
GET /nothing 404
POST /metrics 405
GET /-/reload 405
EOF
  http GET "/probe?target=$target" >/dev/null
  grep -q '^tezora_up 1$' "$work/body" || fail "/probe of a live meter is not up"
  curl -sS -I "http://127.0.0.1:$port/metrics" >"$work/head"
  length="$(sed -n 's/^Content-Length: *\([0-9]*\).*/\1/ip' "$work/head")"
  [ "${length:-0}" -gt 0 ] || fail "HEAD /metrics without its length"
  [ "$(http DELETE /metrics -D "$work/headers")" = 405 ] || fail "DELETE is not 405"
  grep -qi '^Allow: GET, HEAD' "$work/headers" || fail "405 without Allow"
  ;;

tls_profile)
  # The suites offered over TLS: 1.2 with ECDHE and AEAD only, 1.3, nothing
  # older. An RSA certificate, so that RSA key exchange could be chosen.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null || fail "no certificate"
  echo 'tls: {cert: cert.pem, key: key.pem}' >"$work/body.yaml"
  # start_poll's readiness check speaks plain HTTP: it waits for the port.
  poll_ready() { poll_gone || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
  start_poll
  while read -r expected options; do
    # shellcheck disable=SC2086 # the options are words
    if timeout 10 openssl s_client -connect "127.0.0.1:$port" $options </dev/null \
      >"$work/s_client.txt" 2>&1; then result=accepted; else result=refused; fi
    [ "$result" = "$expected" ] || fail "$options: $result, not $expected"
  done <<'EOF'
accepted -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256
accepted -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305
accepted -tls1_3
refused -tls1_2 -cipher AES128-GCM-SHA256
refused -tls1_2 -cipher AES128-SHA
refused -tls1_2 -cipher ECDHE-RSA-AES128-SHA
refused -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256
refused -tls1_1 -cipher DEFAULT:@SECLEVEL=0
EOF
  ;;

endpoint_in_use)
  # A second daemon on the first one's port: one line, status 69.
  start_sim 1
  echo 'targets_files: [meters.txt]' >"$work/body.yaml"
  start_poll
  { echo "listen: \"127.0.0.1:$port\""; cat "$work/body.yaml"; } >"$work/second.yaml"
  status=0
  timeout 10 "$TEZORA_POLL" --config "$work/second.yaml" 2>"$work/second.log" || status=$?
  [ "$status" = 69 ] || fail "a second daemon on port $port: status $status"
  grep -q "127.0.0.1:$port" "$work/second.log" || fail "the message does not name the address"
  ;;

history_in_use)
  # A second daemon on the first one's history, at another port: one line,
  # status 74, while the first runs on; the export reads the history meanwhile.
  fleet_config
  start_poll
  wait_for 100 every_meter_up || fail "not every meter up"
  { echo 'listen: "127.0.0.1:0"'; cat "$work/body.yaml"; } >"$work/second.yaml"
  status=0
  timeout 10 "$TEZORA_POLL" --config "$work/second.yaml" 2>"$work/second.log" || status=$?
  [ "$status" = 74 ] || fail "a second daemon on the history: status $status"
  grep -qx "tezora-poll: the history $work/history.sqlite is in use by another tezora-poll (pid $poll_pid); its lock file is $work/history.sqlite.lock" \
    "$work/second.log" ||
    fail "the message does not name the history and the first daemon: $(cat "$work/second.log")"
  kill -0 "$poll_pid" || fail "the first daemon ended"
  exported() {
    "$TEZORA_POLL" export --history "$work/history.sqlite" --csv >"$work/export.csv" &&
      [ "$(wc -l <"$work/export.csv")" -gt 1 ]
  }
  wait_for 100 exported || fail "no reading exported while the daemon runs: $(cat "$work/export.csv")"
  every_meter_up || fail "the first daemon stopped serving"
  ;;

mqtt)
  # Three meters published to a real broker: mosquitto_sub sees a state of
  # each; SIGKILL leaves the broker to publish the last will.
  start_broker
  start_sim 3
  cat >"$work/body.yaml" <<EOF
interval: 200ms
targets_files: [meters.txt]
mqtt: {broker: "127.0.0.1:$broker_port"}
EOF
  start_poll
  mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'tezora/#' -v -C 30 -W 30 >"$work/sub.txt" ||
    fail "mosquitto_sub did not get 30 messages in 30 s: $(cat "$work/sub.txt")"
  meters_seen="$(sed -n 's|^tezora/\([^/ ]*\)/state {"time":.*|\1|p' "$work/sub.txt" | sort -u | wc -l)"
  [ "$meters_seen" -eq 3 ] || fail "states of $meters_seen meters: $(cat "$work/sub.txt")"
  [ "$(broker_status)" = online ] || fail "tezora/status is not online"
  kill -KILL "$poll_pid"
  status_offline() { [ "$(broker_status)" = offline ]; }
  wait_for 100 status_offline || fail "no last will: tezora/status is $(broker_status)"
  ;;

mqtt_shards)
  # Two shards of one fleet on one broker, each with its own status topic,
  # which its meters' entities depend on. SIGKILL ends one: its last will
  # says offline for it alone, while the other's status and meters stay
  # online. (board-2 and board-3 hash to shard 0 of 2, board-1 and board-7 to 1.)
  start_broker
  start_sim 4
  paste -d ' ' <(grep '^[0-9]' "$work/meters.txt") \
    <(printf 'name=%s\n' board-1 board-2 board-3 board-7) >"$work/named.txt"
  cat >"$work/body.yaml" <<EOF
interval: 200ms
targets_files: [named.txt]
mqtt: {broker: "127.0.0.1:$broker_port", home_assistant: {enabled: true}}
EOF
  retained() { mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t "$1" -C 1 -W 2 2>/dev/null || true; }
  config_of() { retained "homeassistant/sensor/tezora_2F$1/voltage_a/config"; }
  all_online() {
    local topic
    for topic in "$@"; do [ "$(retained "$topic")" = online ] || return 1; done
  }
  shard0=(tezora/status/shard-0-of-2 tezora/board-2/availability tezora/board-3/availability)
  shard1=(tezora/status/shard-1-of-2 tezora/board-1/availability tezora/board-7/availability)
  start_poll --shard 0/2
  mv "$work/poll.log" "$work/poll-0.log"
  start_poll --shard 1/2
  wait_for 100 all_online "${shard0[@]}" "${shard1[@]}" ||
    fail "not every status and meter online: $(mosquitto_sub -h 127.0.0.1 -p "$broker_port" \
      -t 'tezora/#' -v -W 2 2>/dev/null || true)"
  for meter in board-2:shard-0-of-2 board-3:shard-0-of-2 board-1:shard-1-of-2 board-7:shard-1-of-2; do
    statuses="$(config_of "${meter%%:*}" | grep -o '"tezora/status[^"]*"' | tr '\n' ' ')"
    [ "$statuses" = "\"tezora/status/${meter#*:}\" " ] ||
      fail "${meter%%:*}'s entities depend on $statuses, not on tezora/status/${meter#*:}"
  done
  [ -z "$(retained tezora/status)" ] || fail "a shard published tezora/status"
  kill -KILL "$poll_pid"
  shard1_offline() { [ "$(retained tezora/status/shard-1-of-2)" = offline ]; }
  wait_for 100 shard1_offline ||
    fail "no last will: tezora/status/shard-1-of-2 is $(retained tezora/status/shard-1-of-2)"
  all_online "${shard0[@]}" || fail "the living shard's status or meters are not online"
  ;;

probe_storm_keeps_schedule)
  # 450 slow probes at once under an open-file limit of 900: probe.concurrency
  # (16 by default) turns the rest away with 503, and the scheduled meters
  # keep their sockets. As root the daemon runs as nobody, so that it cannot
  # raise the limit.
  # Twenty meters read once a second hold a socket only while they are read:
  # each needs a new one for its next reading. The storm comes from one
  # address, which may hold all its connections here.
  start_sim 20
  "$TEZORA_SIM" --meters 450 --port 0 --fault silent >"$work/silent.txt" 2>"$work/silent.log" &
  started+=($!)
  silent_ready() { [ "$(grep -c '^[0-9]' "$work/silent.txt" 2>/dev/null)" -ge 450 ]; }
  wait_for 100 silent_ready || fail "tezora-sim did not list 450 silent meters"
  cat >"$work/body.yaml" <<EOF
interval: 1s
timeouts: {connect: 1s, read: 2s}
targets_files: [meters.txt]
http: {max_connections_per_client: 512}
EOF
  as_nobody=""
  [ "$(id -u)" != 0 ] || as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
  printf '#!/bin/sh\nexec prlimit --nofile=900:900 %s "%s" "$@"\n' "$as_nobody" "$TEZORA_POLL" \
    >"$work/limited-poll"
  chmod 755 "$work" "$work/limited-poll"
  TEZORA_POLL="$work/limited-poll"
  start_poll
  all_twenty_up() { [ "$(http GET /metrics)" = 200 ] && [ "$(grep -c '^tezora_up{.*} 1$' "$work/body")" -eq 20 ]; }
  wait_for 100 all_twenty_up || fail "not every meter up"
  # Two curls, as one runs at most 300 transfers at once.
  sed 's/ .*//' "$work/silent.txt" | grep . | awk -v port="$port" -v work="$work" \
    '{ printf "url = \"http://127.0.0.1:%s/probe?target=%s\"\noutput = \"/dev/null\"\n", port, $0 \
         >(work "/storm." NR % 2) }'
  curls=()
  for half in 0 1; do
    curl -sS --parallel --parallel-immediate --parallel-max 300 --max-time 20 \
      -H 'X-Prometheus-Scrape-Timeout-Seconds: 3' -w '%{http_code}\n' -K "$work/storm.$half" \
      >"$work/storm.$half.codes" 2>"$work/storm.$half.log" &
    curls+=($!)
  done
  wait "${curls[@]}" || true
  cat "$work"/storm.[01].codes >"$work/storm.codes"
  [ "$(http GET /metrics)" = 200 ] || fail "/metrics after the storm"
  failed="$(sed -n 's/^tezora_read_errors_total{.*stage="\(connect\|connection\)"} //p' \
    "$work/body" | awk 'NF { n++; sum += $1 } END { if (n) print sum }')"
  [ "$failed" = 0 ] || fail "scheduled readings failed during the storm: $failed"
  [ "$(sort -u "$work/storm.codes" | paste -sd' ')" = "200 503" ] ||
    fail "probe statuses: $(sort "$work/storm.codes" | uniq -c | paste -sd' ')"
  ! log_says 'Too many open files' || fail "the daemon ran out of open files"
  ;;

reload_damaged_history)
  # A page of the history that only the meters a reload adds need is damaged:
  # the reload by POST and by SIGHUP fails whole, the meters in use poll on,
  # and once the page is repaired the same reload is taken.
  start_sim 40
  meter_addresses | head -10 >"$work/kept.txt"
  printf 'interval: 200ms\ntimeouts: {connect: 500ms, read: 300ms}\nhistory: history.sqlite\n' \
    >"$work/body.yaml"
  echo 'targets_files: [meters.txt]' >>"$work/body.yaml"
  start_poll
  up_count() { [ "$(http GET /metrics)" = 200 ] && [ "$(grep -c '^tezora_up{.*} 1$' "$work/body")" -eq "$1" ]; }
  wait_for 200 up_count 40 || fail "not every meter up"
  stop_poll TERM
  # The last leaf of the table of last values (of the index of a history of
  # version 1) holds the greatest meter names only.
  sqlite3 "$work/history.sqlite" "SELECT pageno FROM dbstat WHERE name = coalesce((SELECT name \
    FROM sqlite_master WHERE name = 'last_value'), 'reading_meter_time') AND pagetype = 'leaf' \
    ORDER BY path DESC LIMIT 1" >"$work/damaged.txt"
  page_size="$(sqlite3 "$work/history.sqlite" 'PRAGMA page_size')"
  cp "$work/history.sqlite" "$work/pristine.sqlite"
  while read -r page; do
    head -c 64 /dev/zero | tr '\0' '\377' |
      dd of="$work/history.sqlite" bs=1 seek=$(((page - 1) * page_size)) conv=notrunc status=none
  done <"$work/damaged.txt"
  sed -i 's/meters.txt/kept.txt/' "$work/body.yaml"
  start_poll
  wait_for 100 up_count 10 || fail "the 10 meters kept are not up"
  sed -i 's/kept.txt/meters.txt/' "$work/poll.yaml"

  [ "$(http POST /-/reload)" = 500 ] || fail "POST /-/reload over a damaged history: not 500"
  grep -q 'see the log' "$work/body" || fail "500 without a word of the log"
  ! grep -q -e "$work" -e history.sqlite "$work/body" || fail "500 names a file: $(cat "$work/body")"
  log_says 'keeping the configuration in use: .*history.sqlite' || fail "the failure is not logged"
  kill -HUP "$poll_pid"
  two_failures() { [ "$(grep -c 'keeping the configuration in use' "$work/poll.log")" -ge 2 ]; }
  wait_for 100 two_failures || fail "the reload of SIGHUP did not fail in the log"
  kill -0 "$poll_pid" 2>/dev/null || fail "SIGHUP over a damaged history ended tezora-poll"
  [ "$(metric tezora_poll_meters)" = 10 ] || fail "the meters in use changed"
  polls_of_kept() { http GET /metrics >/dev/null && grep -c '^tezora_missed_polls{' "$work/body"; }
  [ "$(polls_of_kept)" = 10 ] || fail "meters half added: $(grep '^tezora_up' "$work/body")"
  since="$(metric tezora_poll_start_time_seconds)"
  seen_before="$(grep -c '^tezora_last_success_timestamp_seconds{' "$work/body")"
  [ "$seen_before" = 10 ] && wait_for 100 up_count 10 || fail "the meters in use stopped polling"

  while read -r page; do
    dd if="$work/pristine.sqlite" of="$work/history.sqlite" bs="$page_size" skip=$((page - 1)) \
      seek=$((page - 1)) count=1 conv=notrunc status=none
  done <"$work/damaged.txt"
  [ "$(http POST /-/reload)" = 200 ] || fail "POST /-/reload once repaired: not 200: $(cat "$work/body")"
  [ "$(cat "$work/body")" = "reloaded: 40 meters" ] || fail "reloaded: $(cat "$work/body")"
  wait_for 200 up_count 40 || fail "not every meter up after the reload"
  [ "$(metric tezora_poll_start_time_seconds)" = "$since" ] || fail "tezora-poll restarted"
  ;;

reload_renewed_certificate)
  # A certificate renewed at the same path is served after a reload; an
  # unusable one is refused by the reload, and the one in use kept.
  certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$work/key.pem" \
      -out "$work/cert.pem" >>"$work/openssl.log" 2>&1 || fail "openssl could not make a certificate"
  }
  # Bounded: before the daemon listens, the port may be another program's
  # that never answers a TLS greeting.
  served_subject() {
    timeout 10 openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null |
      openssl x509 -noout -subject 2>/dev/null | sed 's/.*CN *= *//'
  }
  reload_status() {
    curl -sk -X POST --max-time 20 -o "$work/body" -w '%{http_code}' "https://127.0.0.1:$port/-/reload"
  }
  certificate first
  start_sim 1
  printf 'targets_files: [meters.txt]\ntls: {cert: cert.pem, key: key.pem}\n' >"$work/body.yaml"
  poll_ready() { poll_gone || [ -n "$(served_subject)" ]; }
  start_poll
  [ "$(served_subject)" = first ] || fail "served: $(served_subject)"
  certificate renewed
  [ "$(reload_status)" = 200 ] || fail "the reload of a renewed certificate: $(cat "$work/body")"
  [ "$(served_subject)" = renewed ] || fail "after the reload, served: $(served_subject)"
  echo "not a certificate" >"$work/cert.pem"
  [ "$(reload_status)" = 500 ] || fail "the reload of a bad certificate: not 500"
  log_says 'keeping the configuration in use: cannot use the TLS certificate' ||
    fail "the bad certificate is not logged"
  [ "$(served_subject)" = renewed ] || fail "after a bad certificate, served: $(served_subject)"
  ;;

reload_named_fifo)
  # A targets file that is a FIFO nobody writes to is refused at once as
  # FILE:LINE: at start with status 64, and by POST /-/reload and SIGHUP,
  # which keep the configuration in use; the daemon serves on, and SIGTERM
  # still ends it.
  start_sim 1
  mkfifo "$work/fifo.txt"
  refused="targets_files\[1\]: $work/fifo.txt: a FIFO, not a regular file"
  printf 'targets_files: [meters.txt, fifo.txt]\n' >"$work/start.yaml"
  status=0
  timeout 20 "$TEZORA_POLL" --config "$work/start.yaml" 2>"$work/start.log" || status=$?
  [ "$status" = 64 ] || fail "a FIFO at start: status $status, not 64"
  grep -q "start.yaml:1: $refused" "$work/start.log" || fail "at start: $(cat "$work/start.log")"
  printf 'interval: 200ms\ntargets_files: [meters.txt]\n' >"$work/body.yaml"
  start_poll
  sed -i 's/^targets_files: .*/targets_files: [meters.txt, fifo.txt]/' "$work/poll.yaml"
  [ "$(http POST /-/reload)" = 500 ] || fail "POST /-/reload with a FIFO: not 500"
  log_says "keeping the configuration in use: .*poll.yaml:3: $refused" ||
    fail "the FIFO is not logged"
  kill -HUP "$poll_pid"
  refused_twice() { [ "$(grep -c 'keeping the configuration in use' "$work/poll.log")" = 2 ]; }
  wait_for 100 refused_twice || fail "the reload of SIGHUP did not fail in the log"
  [ "$(metric tezora_poll_meters)" = 1 ] || fail "not serving the configuration in use"
  stop_poll_within 100
  ;;

lookup_flood)
  # A thousand /probe requests for new host names whose lookups never answer:
  # the daemon's threads stay within the lookup pool's four (and two to
  # spare), the probes past the cap on lookups in flight get 503, the
  # scheduled meter is still read, and SIGTERM still ends the daemon at once.
  silent_name_server
  start_sim 1
  printf 'interval: 200ms\ntargets_files: [meters.txt]\n' >"$work/body.yaml"
  start_poll
  meter="$(meter_addresses)"
  last_success() { metric "tezora_last_success_timestamp_seconds{meter=\"$meter\"}"; }
  meter_read() { [ -n "$(last_success)" ]; }
  wait_for 100 meter_read || fail "the meter was not read"
  threads_before="$(poll_threads)"
  vsz_before="$(poll_vsz)"
  {
    echo 'header = "X-Prometheus-Scrape-Timeout-Seconds: 0.01"'
    echo 'write-out = "%{http_code}\n"'
    for i in $(seq 1000); do
      echo "url = \"http://127.0.0.1:$port/probe?target=n$i.flood.test:4001\""
      echo 'output = "/dev/null"'
    done
  } >"$work/flood.curl"
  curl -S --no-progress-meter -Z --parallel-max 50 --max-time 20 -K "$work/flood.curl" >"$work/codes" 2>"$work/flood.log" ||
    fail "the flood did not complete"
  threads_after="$(poll_threads)"
  codes="$(sort "$work/codes" | uniq -c | tr -s ' \n' ' ')"
  echo "threads $threads_before, VSZ $vsz_before KiB before the flood;" \
    "threads $threads_after, VSZ $(poll_vsz) KiB after; answers (count status):$codes"
  [ "$threads_after" -le $((threads_before + 6)) ] ||
    fail "$threads_after threads after the flood, $threads_before before"
  grep -q '^503$' "$work/codes" || fail "no probe was turned down: $codes"
  ! grep -qv -e '^200$' -e '^503$' "$work/codes" || fail "probes answered otherwise: $codes"
  [ "$(http GET /probe?target=one.more.flood.test:4001)" = 503 ] || fail "a new name: not 503"
  grep -q 'too many name lookups in flight (64)' "$work/body" || fail "503 without its reason"
  [ "$(http GET "/probe?target=$meter")" = 200 ] || fail "/probe of the meter: not 200"
  grep -q '^tezora_up 1$' "$work/body" || fail "/probe of the meter is not up"
  before="$(last_success)"
  read_again() { [ "$(last_success)" != "$before" ]; }
  wait_for 50 read_again || fail "the scheduled meter is no longer read"
  grep -q "^tezora_up{meter=\"$meter\"} 1$" "$work/body" || fail "the meter is not up"
  stop_poll_within 50
  ;;

task_limit)
  # Run as nobody with a task limit that leaves it no thread beyond those it
  # starts with: the lookup of a meter's host name cannot start a thread, so
  # that meter's readings fail saying so, while the daemon and the meter at
  # an address go on.
  [ "$(id -u)" = 0 ] || skip "running the daemon as another user needs root"
  # A user of its own: the limit counts every task of the user, and other
  # tests run programs as nobody at the same time.
  uid=""
  for candidate in $(shuf -i 40000-59999 -n 20); do
    grep -qs "^Uid:[[:space:]]*$candidate[[:space:]]" /proc/[0-9]*/status || { uid=$candidate; break; }
  done
  [ -n "$uid" ] || fail "no user id free for the daemon"
  chmod 755 "$work"
  start_sim 2
  by_address="$(sed -n 1p "$work/meters.txt" | cut -d' ' -f1)"
  by_name="localhost:$(sed -n 2p "$work/meters.txt" | cut -d' ' -f1 | sed 's/.*://')"
  real_poll="$TEZORA_POLL"
  TEZORA_POLL="$work/poll-as-nobody"
  as_nobody="setpriv --reuid=$uid --regid=$uid --clear-groups --"
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$as_nobody" "$real_poll" >"$TEZORA_POLL"
  chmod +x "$TEZORA_POLL"
  # Its threads before it has looked anything up.
  printf 'interval: 200ms\nmeters:\n  - {name: by-address, address: "%s"}\n' "$by_address" \
    >"$work/body.yaml"
  start_poll
  limit="$(poll_threads)"
  stop_poll_within 50
  printf '#!/bin/sh\nexec prlimit --nproc=%s -- %s "%s" "$@"\n' "$limit" "$as_nobody" \
    "$real_poll" >"$TEZORA_POLL"
  printf '  - {name: by-name, address: "%s"}\n' "$by_name" >>"$work/body.yaml"
  start_poll
  no_thread='meter by-name .* is down: Cannot connect: no thread for name lookups'
  down_or_ended() { poll_exited || log_says "$no_thread"; }
  wait_for 100 down_or_ended || fail "the reading of by-name did not fail"
  ! poll_exited || fail "tezora-poll ended"
  log_says "$no_thread" || fail "the reading of by-name did not fail for want of a thread"
  up() { [ "$(http GET /metrics)" = 200 ] && grep -q "^tezora_up{meter=\"$1\"} $2$" "$work/body"; }
  wait_for 100 up by-address 1 || fail "the meter at an address is not up"
  up by-name 0 || fail "by-name is not down"
  # It goes on trying, and failing, without ending.
  connect_errors() {
    sed -n 's/^tezora_read_errors_total{meter="by-name",stage="connect"} //p' "$work/body"
  }
  before="$(connect_errors)"
  failed_again() { poll_exited || { up by-name 0 && [ "$(connect_errors)" -ge $((before + 3)) ]; }; }
  wait_for 100 failed_again || fail "by-name was not read again"
  ! poll_exited || fail "tezora-poll ended"
  stop_poll_within 50
  ;;

*)
  fail "no case $case_name"
  ;;
esac
echo ok
