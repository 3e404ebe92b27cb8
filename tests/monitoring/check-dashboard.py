#!/usr/bin/env python3
"""Checks the Grafana dashboard of tezora-poll.

check-dashboard.py DASHBOARD: its structure as Grafana imports it: the
Prometheus data source as the input DS_PROMETHEUS, the meter variable, unique
panel ids, panels that do not overlap, and a query on every panel.

check-dashboard.py DASHBOARD PROMETHEUS_URL: also runs every panel's query on
that server, $meter as .* (the variable's All) and $__rate_interval as 1m,
each one as Grafana would (instant or over the last seconds), and each must
return at least one series.

Prints each fault on a line and exits 1, or nothing when all holds.
"""

import json
import sys
import time
import urllib.parse
import urllib.request

DATA_SOURCE = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}
METER_QUERY = "label_values(tezora_up, meter)"
# Metrics with a meter label, which every panel narrows to the chosen meters.
METER_METRICS = ("tezora_up", "tezora_voltage_volts", "tezora_current_amperes",
                 "tezora_power_factor", "tezora_energy_joules_total",
                 "tezora_read_errors_total", "tezora_read_duration_seconds",
                 "tezora_last_success_timestamp_seconds")
SUBSTITUTIONS = (("$meter", ".*"), ("$__rate_interval", "1m"))


def all_panels(dashboard):
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])


def overlap(a, b):
    return (a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"] and
            a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"])


def structure_faults(dashboard):
    faults = []
    if not isinstance(dashboard.get("schemaVersion"), int) or dashboard["schemaVersion"] < 39:
        faults.append(f"schemaVersion {dashboard.get('schemaVersion')!r}, not 39 or later")
    inputs = [i for i in dashboard.get("__inputs", [])
              if i.get("name") == "DS_PROMETHEUS" and i.get("type") == "datasource" and
              i.get("pluginId") == "prometheus"]
    if len(inputs) != 1:
        faults.append("no __inputs entry DS_PROMETHEUS for a prometheus data source")
    required = {(r.get("type"), r.get("id")) for r in dashboard.get("__requires", [])}
    for need in [("grafana", "grafana"), ("datasource", "prometheus")] + [
            ("panel", p["type"]) for p in all_panels(dashboard) if p.get("type") != "row"]:
        if need not in required:
            faults.append(f"__requires lacks {need[0]} {need[1]}")

    variables = [v for v in dashboard.get("templating", {}).get("list", [])
                 if v.get("name") == "meter"]
    if len(variables) != 1:
        faults.append("no template variable meter")
    else:
        meter = variables[0]
        query = meter.get("query")
        query = query.get("query") if isinstance(query, dict) else query
        checks = {"type": meter.get("type") == "query", "query": query == METER_QUERY,
                  "datasource": meter.get("datasource") == DATA_SOURCE,
                  "multi": meter.get("multi") is True, "includeAll": meter.get("includeAll") is True,
                  "allValue": meter.get("allValue") == ".*"}
        faults += [f"variable meter: wrong {name}" for name, good in checks.items() if not good]

    ids = [p.get("id") for p in all_panels(dashboard)]
    if any(not isinstance(i, int) for i in ids) or len(set(ids)) != len(ids):
        faults.append(f"panel ids not unique integers: {ids}")
    placed = list(all_panels(dashboard))
    for n, panel in enumerate(placed):
        pos = panel.get("gridPos", {})
        if not all(isinstance(pos.get(k), int) for k in "xywh") or pos["x"] + pos["w"] > 24:
            faults.append(f"panel {panel.get('id')}: gridPos {pos} off the 24 columns")
            continue
        for other in placed[:n]:
            if overlap(pos, other.get("gridPos", {})):
                faults.append(f"panels {other.get('id')} and {panel.get('id')} overlap")
    for panel in all_panels(dashboard):
        if panel.get("type") == "row":
            continue
        name = f"panel {panel.get('id')} ({panel.get('title')})"
        if panel.get("datasource") != DATA_SOURCE:
            faults.append(f"{name}: data source is not the input DS_PROMETHEUS")
        targets = panel.get("targets", [])
        if not targets:
            faults.append(f"{name}: no query")
        for target in targets:
            expr = target.get("expr", "")
            if not expr:
                faults.append(f"{name}: a target without expr")
            if target.get("datasource") != DATA_SOURCE:
                faults.append(f"{name}: a target's data source is not the input DS_PROMETHEUS")
            if "rate(" in expr and "[$__rate_interval]" not in expr:
                faults.append(f"{name}: rate() without $__rate_interval: {expr}")
            if "tezora_energy_joules_total" in expr and 'count="' not in expr:
                faults.append(f"{name}: energy of both counts at once: {expr}")
            if any(m in expr for m in METER_METRICS) and 'meter=~"$meter"' not in expr:
                faults.append(f"{name}: not narrowed to $meter: {expr}")
    return faults


def query_faults(dashboard, url):
    faults = []
    now = time.time()
    for panel in all_panels(dashboard):
        for target in panel.get("targets", []):
            expr = target.get("expr", "")
            for variable, value in SUBSTITUTIONS:
                expr = expr.replace(variable, value)
            if "$" in expr:
                faults.append(f"panel {panel['id']}: a variable left in {expr}")
                continue
            if target.get("instant"):
                path, params = "query", {"query": expr, "time": now}
            else:
                path, params = "query_range", {"query": expr, "start": now - 5, "end": now,
                                               "step": 1}
            request = f"{url}/api/v1/{path}?{urllib.parse.urlencode(params)}"
            try:
                with urllib.request.urlopen(request, timeout=10) as response:
                    answer = json.load(response)
            except OSError as error:
                faults.append(f"panel {panel['id']}: {expr}: {error}")
                continue
            if answer.get("status") != "success" or not answer["data"]["result"]:
                faults.append(f"panel {panel['id']}: no series from {expr}: {answer}")
    return faults


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: check-dashboard.py DASHBOARD [PROMETHEUS_URL]")
    with open(sys.argv[1], encoding="utf-8") as file:
        dashboard = json.load(file)
    faults = structure_faults(dashboard)
    if not faults and len(sys.argv) == 3:
        faults = query_faults(dashboard, sys.argv[2])
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
