#!/usr/bin/env bash
# tezora-poll's OpenMetrics, gzipped as Prometheus asks for it, read by the
# parser of Debian's python3-prometheus-client (scripts/install-deps installs
# it; without it the test fails): openmetrics-test.sh TEZORA_POLL TEZORA_SIM.

TEZORA_POLL=$1
TEZORA_SIM=$2
source "$(dirname "$0")/poll-test-lib.sh"

python=/usr/bin/python3
"$python" -c 'import prometheus_client' 2>/dev/null ||
  { echo "python3-prometheus-client is not installed (scripts/install-deps installs it)"; exit 1; }

start_sim 3
cat >"$work/body.yaml" <<EOF
interval: 200ms
timeouts: {connect: 500ms, read: 300ms}
targets_files: [meters.txt]
EOF
start_poll

# Prometheus' own Accept header.
accept='application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1'
# scrape PATH: the body, gunzipped, in $work/scrape; fails unless it came as
# gzipped OpenMetrics.
scrape() {
  [ "$(http GET "$1" -H "Accept: $accept" -H 'Accept-Encoding: gzip' -D "$work/headers")" = 200 ] &&
    grep -qi '^content-type: application/openmetrics-text; version=1.0.0' "$work/headers" &&
    grep -qi '^content-encoding: gzip' "$work/headers" &&
    gzip -dc <"$work/body" >"$work/scrape"
}
mapfile -t meters < <(meter_addresses)
check() { "$python" "$(dirname "$0")/check-openmetrics.py" "$@" <"$work/scrape" >"$work/verdict.txt"; }
every_meter_read() { scrape /metrics && check metrics "${meters[@]}"; }
wait_for 100 every_meter_read || fail "the OpenMetrics of /metrics: $(cat "$work/verdict.txt" 2>/dev/null)"
scrape "/probe?target=${meters[0]}" || fail "/probe did not answer gzipped OpenMetrics"
check probe || fail "the OpenMetrics of /probe: $(cat "$work/verdict.txt")"
echo ok
