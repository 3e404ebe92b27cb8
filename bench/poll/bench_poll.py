#!/usr/bin/env python3
"""tezora-poll keeping a simulated fleet: CPU share, memory, poll lag, /metrics.

tezora-sim serves N meters on free ports; tezora-poll reads each of them every
INTERVAL, with its history on. After one interval of warm-up (every meter has
started its schedule) the daemon is watched for WINDOW seconds:

  - its CPU share: (user + system time) / wall time over the window;
  - its peak RSS (VmHWM);
  - the poll lag: how late readings started against their schedule, from the
    daemon's own tezora_poll_lag_seconds histogram over the window (the p99
    is given as the bucket bound it falls under);
  - the time to fetch /metrics, every few seconds (median and worst), and the
    bytes of its body, by curl as a scraper would (a Python client spends
    longer parsing than the daemon spends answering): in the text format and
    in OpenMetrics, each plain and gzipped.

  bench/poll/bench_poll.py [--build build/default] [--meters 10000]
                           [--interval 10] [--window 60] [--no-greeting]
"""

import argparse
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GOALS = {"lag_p99": 1.0, "cpu_share": 1.0, "rss_mib": 512, "metrics_s": 0.1}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_fleet(sim, meters, greeting):
    command = [sim, "--meters", str(meters), "--port", "0"]
    if greeting:
        command += ["--greeting", "HI"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    targets = [process.stdout.readline() for _ in range(meters)]
    if not all(targets):
        process.kill()
        sys.exit(f"bench_poll: {sim} did not print {meters} target lines")
    return process, targets


def get(port, path, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def wait_ready(port, daemon, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            sys.exit(f"bench_poll: tezora-poll ended with status {daemon.returncode}")
        try:
            if get(port, "/-/ready", timeout=2)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit("bench_poll: tezora-poll was not ready within a minute")


OPENMETRICS = ("application/openmetrics-text;version=1.0.0,"
               "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
# The scrapes measured: their names and request headers.
SCRAPES = [
    ("text", []),
    ("text, gzip", ["Accept-Encoding: gzip"]),
    ("OpenMetrics", [f"Accept: {OPENMETRICS}"]),
    ("OpenMetrics, gzip", [f"Accept: {OPENMETRICS}", "Accept-Encoding: gzip"]),
]


def fetch(port, path, headers):
    """How long curl takes to fetch the page whole, and the bytes of its body
    as sent."""
    command = ["curl", "-sS", "-o", os.devnull, "-w", "%{time_total} %{size_download}"]
    for header in headers:
        command += ["-H", header]
    timing = subprocess.run(command + [f"http://127.0.0.1:{port}{path}"],
                            capture_output=True, text=True, check=True)
    seconds, size = timing.stdout.split()
    return float(seconds), int(size)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def lag_buckets(text):
    """The lag histogram's cumulative counts by upper bound."""
    buckets = {}
    for line in text.splitlines():
        if line.startswith("tezora_poll_lag_seconds_bucket{"):
            bound = line.split('le="', 1)[1].split('"', 1)[0]
            buckets[float(bound)] = float(line.rsplit(" ", 1)[1])
    return buckets


def lag_p99(before, after):
    bounds = sorted(after)
    counts = [after[b] - before.get(b, 0.0) for b in bounds]
    total = counts[-1] if counts else 0.0
    if total == 0:
        return None, 0
    for bound, count in zip(bounds, counts):
        if count >= 0.99 * total:
            return bound, int(total)
    return float("inf"), int(total)


def count_up(text):
    return sum(1 for line in text.splitlines()
               if line.startswith("tezora_up{") and line.endswith(" 1"))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--meters", type=int, default=10000)
    parser.add_argument("--interval", type=int, default=10, help="seconds")
    parser.add_argument("--window", type=int, default=60, help="seconds measured")
    parser.add_argument("--no-greeting", action="store_true")
    args = parser.parse_args()
    sim = os.path.join(args.build, "sim", "tezora-sim")
    poll = os.path.join(args.build, "poll", "tezora-poll")

    fleet, targets = start_fleet(sim, args.meters, not args.no_greeting)
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "meters.txt"), "w") as targets_file:
            targets_file.writelines(targets)
        port = free_port()
        config = os.path.join(folder, "poll.yaml")
        with open(config, "w") as out:
            out.write(f'listen: "127.0.0.1:{port}"\ninterval: {args.interval}s\n'
                      "history: history.sqlite\ntargets_files: [meters.txt]\n")
        daemon = subprocess.Popen([poll, "--config", config], stderr=subprocess.DEVNULL)
        try:
            wait_ready(port, daemon)
            time.sleep(args.interval + 1)
            lag_before = lag_buckets(get(port, "/metrics")[1])
            cpu_before, started = cpu_seconds(daemon.pid), time.monotonic()
            fetches = {name: [] for name, _ in SCRAPES}
            sizes = {}
            while time.monotonic() - started < args.window:
                time.sleep(5)
                for name, headers in SCRAPES:
                    seconds, sizes[name] = fetch(port, "/metrics", headers)
                    fetches[name].append(seconds)
            wall = time.monotonic() - started
            cpu_share = (cpu_seconds(daemon.pid) - cpu_before) / wall
            text = get(port, "/metrics")[1]
            p99, readings = lag_p99(lag_before, lag_buckets(text))
            rss = peak_rss_mib(daemon.pid)
            up = count_up(text)
        finally:
            daemon.terminate()
            daemon.wait()
            fleet.terminate()
            fleet.wait()

    rows = [
        ("readings in the window", f"{readings}", ""),
        ("meters up at the end", f"{up} of {args.meters}", ""),
        ("CPU share", f"{cpu_share:.2f} cores", cpu_share < GOALS["cpu_share"]),
        ("peak RSS", f"{rss:.1f} MiB", rss <= GOALS["rss_mib"]),
        ("poll lag p99", f"<= {p99} s" if p99 is not None else "no readings",
         p99 is not None and p99 <= GOALS["lag_p99"]),
    ]
    for name, _ in SCRAPES:
        median, worst = statistics.median(fetches[name]), max(fetches[name])
        rows.append((f"GET /metrics {name}", f"median {median * 1000:.1f} ms, worst "
                     f"{worst * 1000:.1f} ms, {sizes[name] / 1e6:.2f} MB",
                     median < GOALS["metrics_s"]))
    print(f"tezora-poll, {args.meters} meters every {args.interval} s, "
          f"{wall:.0f} s measured")
    for name, value, ok in rows:
        verdict = "" if ok == "" else ("met" if ok else "MISSED")
        print(f"  {name:32} {value:42} {verdict}")
    missed = [name for name, _, ok in rows if ok is False]
    if missed or up != args.meters:
        print("bench_poll: missed: " + "; ".join(missed or ["meters down"]), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
