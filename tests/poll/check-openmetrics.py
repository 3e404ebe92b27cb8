"""Reads OpenMetrics text on stdin with the parser of prometheus_client and
checks the families of tezora-poll: check-openmetrics.py metrics METER...
(every meter up with its three voltages) or check-openmetrics.py probe.
Prints "ok", or what is wrong and exits 1."""

import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

METRICS_TYPES = {
    "tezora_up": "gauge",
    "tezora_read_duration_seconds": "gauge",
    "tezora_read_errors": "counter",
    "tezora_last_success_timestamp_seconds": "gauge",
    "tezora_missed_polls": "gauge",
    "tezora_voltage_volts": "gauge",
    "tezora_current_amperes": "gauge",
    "tezora_power_factor": "gauge",
    "tezora_energy_joules": "counter",
    "tezora_poll_meters": "gauge",
    "tezora_poll_reads_in_flight": "gauge",
    "tezora_poll_lag_seconds": "histogram",
    "tezora_poll_build": "info",
    "tezora_poll_history_write_errors": "counter",
    "tezora_poll_history_rows_dropped": "counter",
    "tezora_poll_start_time_seconds": "gauge",
}
PROBE_TYPES = {
    "tezora_up": "gauge",
    "tezora_read_duration_seconds": "gauge",
    "tezora_read_errors": "gauge",
    "tezora_last_success_timestamp_seconds": "gauge",
    "tezora_voltage_volts": "gauge",
    "tezora_current_amperes": "gauge",
    "tezora_power_factor": "gauge",
    "tezora_energy_joules": "counter",
}
UNITS = {
    "tezora_read_duration_seconds": "seconds",
    "tezora_voltage_volts": "volts",
    "tezora_energy_joules": "joules",
}


def main():
    kind, meters = sys.argv[1], sys.argv[2:]
    families = {f.name: f for f in text_string_to_metric_families(sys.stdin.read())}
    types = {name: f.type for name, f in families.items()}
    expected = METRICS_TYPES if kind == "metrics" else PROBE_TYPES
    problems = []
    if types != expected:
        problems.append(f"families {sorted(types.items())}, not {sorted(expected.items())}")
    for name, unit in UNITS.items():
        if name in families and families[name].unit != unit:
            problems.append(f"{name} has the unit {families[name].unit!r}, not {unit!r}")
    samples = [s for f in families.values() for s in f.samples]
    if kind == "metrics":
        up = {s.labels["meter"] for s in samples if s.name == "tezora_up" and s.value == 1}
        phases = {}
        for s in samples:
            if s.name == "tezora_voltage_volts":
                phases.setdefault(s.labels["meter"], set()).add(s.labels["phase"])
        for meter in meters:
            if meter not in up:
                problems.append(f"meter {meter} is not up")
            if phases.get(meter) != {"a", "b", "c"}:
                problems.append(f"meter {meter} has the voltages {phases.get(meter)}")
    elif not any(s.name == "tezora_up" and s.value == 1 for s in samples):
        problems.append("the probe is not up")
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("ok")


main()
