#!/usr/bin/env bash
# A real Prometheus server scrapes tezora-poll over twenty simulated meters,
# once through /metrics and once through /probe, and its query API must show
# every meter's three voltages and tezora_up 1 for each probed target:
# prometheus-test.sh TEZORA_POLL TEZORA_SIM. Prometheus asks for OpenMetrics,
# gzipped, of its own accord; its metadata shows that it got it. scripts/install-deps installs
# Debian's prometheus: without it the test fails, so that a broken set-up shows.

TEZORA_POLL=$1
TEZORA_SIM=$2
source "$(dirname "$0")/poll-test-lib.sh"

meters=20
probed=5
start_sim "$meters"
cat >"$work/body.yaml" <<EOF
interval: 1s
timeouts: {connect: 500ms, read: 300ms}
history: history.sqlite
targets_files: [meters.txt]
EOF
start_poll

# The /probe job reads the first meters through the daemon, each target in
# __param_target and as the instance, as Prometheus' multi-target pattern has it.
probe_targets="$(meter_addresses | head -n "$probed" | sed 's/.*/"&"/' | paste -sd, -)"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tezora-poll
    static_configs:
      - targets: ["127.0.0.1:$port"]
  - job_name: tezora-probe
    metrics_path: /probe
    static_configs:
      - targets: [$probe_targets]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: "127.0.0.1:$port"
EOF

start_prometheus

query() { prometheus_query "$@"; }

every_voltage_arrived() {
  [ "$(query 'count by (meter) (tezora_voltage_volts{job="tezora-poll"}) == 3' meter)" = \
    "$(meter_addresses)" ]
}
every_meter_counted() {
  [ "$(query 'count by (meter) (tezora_read_errors_total{job="tezora-poll"}) == 5' meter)" = \
    "$(meter_addresses)" ]
}
# Only an OpenMetrics scrape has the type info.
scraped_as_openmetrics() {
  curl -sf "http://127.0.0.1:$server_port/api/v1/metadata?metric=tezora_poll_build" |
    jq -e '.data.tezora_poll_build[0].type == "info"' >/dev/null
}
every_probe_up() {
  [ "$(query 'tezora_up{job="tezora-probe"} == 1' instance)" = \
    "$(meter_addresses | head -n "$probed")" ]
}
wait_for 600 every_voltage_arrived ||
  fail "not every meter's three voltages in Prometheus: $(query 'count by (meter) (tezora_voltage_volts)' meter | wc -l) meters"
wait_for 300 every_meter_counted || fail "not every meter's five error counters in Prometheus"
wait_for 300 scraped_as_openmetrics ||
  fail "Prometheus did not read OpenMetrics: $(curl -s "http://127.0.0.1:$server_port/api/v1/metadata?metric=tezora_poll_build")"
wait_for 300 every_probe_up || fail "not every probed target up in Prometheus"
echo ok
