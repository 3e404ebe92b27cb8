#!/usr/bin/env bash
# The dashboard and the rules against a real Prometheus server that scrapes
# tezora-poll over five simulated meters, one of which never answers:
# dashboard-test.sh TEZORA_POLL TEZORA_SIM MONITORING_DIR. Every panel's
# query returns series, the meter variable lists every meter, the recorded
# power of each meter that answers is above 0 W, and the down meter's alert
# is pending (its 5 minutes have not passed), that of no other meter.

TEZORA_POLL=$1
TEZORA_SIM=$2
monitoring=$3
source "$(dirname "$0")/../poll/poll-test-lib.sh"

start_sim 5 --fault-mix silent=0.2
down="$(grep 'fault=silent' "$work/meters.txt" | sed 's/ .*//')"
[ -n "$down" ] || fail "tezora-sim made no silent meter"
cat >"$work/body.yaml" <<EOF
interval: 1s
timeouts: {connect: 500ms, read: 300ms}
targets_files: [meters.txt]
EOF
start_poll

cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ["$monitoring/prometheus/tezora-rules.yml"]
scrape_configs:
  - job_name: tezora-poll
    static_configs:
      - targets: ["127.0.0.1:$port"]
EOF
start_prometheus

# Two scrapes of energy that rose, for rate() and increase(), and a
# recorded power for every meter that answers.
up_meters="$(meter_addresses | grep -vxF "$down")"
power_recorded() {
  [ "$(prometheus_query 'meter:tezora_power_watts:rate5m > 0' meter)" = "$up_meters" ]
}
wait_for 300 power_recorded ||
  fail "recorded power of the meters up: $(prometheus_query 'meter:tezora_power_watts:rate5m' meter)"

meter_values="$(curl -sf --get --data-urlencode 'match[]=tezora_up' \
  "http://127.0.0.1:$server_port/api/v1/label/meter/values" | jq -r '.data[]' | sort)"
[ "$meter_values" = "$(meter_addresses)" ] || fail "the meter variable offers: $meter_values"

pending() { [ "$(prometheus_query 'ALERTS{alertname="TezoraMeterDown"}' meter)" = "$down" ]; }
wait_for 300 pending ||
  fail "TezoraMeterDown for: $(prometheus_query 'ALERTS{alertname="TezoraMeterDown"}' meter)"
quiet="$(prometheus_query 'ALERTS{alertname!="TezoraMeterDown"}' alertname)"
[ -z "$quiet" ] || fail "alerts over meters at 230 V: $quiet"

# The down meter's series are there for the panels that list it.
python3 "$(dirname "$0")/check-dashboard.py" "$monitoring/grafana/tezora-fleet.json" \
  "http://127.0.0.1:$server_port" || fail "the dashboard's queries"
echo ok
