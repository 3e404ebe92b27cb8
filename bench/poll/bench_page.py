#!/usr/bin/python3
"""tezora-poll's status page over a large fleet, in Debian's headless Chromium.

tezora-sim serves N meters on free ports, in groups of labels; tezora-poll
reads each every INTERVAL. Once every meter is up, the fleet view is opened
RUNS times, each in a fresh browser (nothing cached) and then once more in the
same browser (its files cached, revalidated by ETag):

  - first-contentful-paint, from the Performance API;
  - the time until the table shows its first rows (the page's mark
    "fleet-rows", set when it fills the table the first time);
  - the bytes of one refresh: GET /api/v1/meters of one page of rows, as sent
    plain and as sent to a client that takes gzip.

  bench/poll/bench_page.py [--build build/default] [--meters 10000]
                           [--interval 10] [--runs 5]
"""

import argparse
import gzip
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

GOALS = {"first_rows_s": 1.0, "refresh_bytes": 200 * 1000}
PAGE_ROWS = 100  # as the page asks for
SITES = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_fleet(sim, meters):
    process = subprocess.Popen([sim, "--meters", str(meters), "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    targets = [process.stdout.readline().split()[0] for _ in range(meters)]
    return process, targets


def get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.read(), response.headers


def wait_up(base, meters, daemon, limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            sys.exit(f"bench_page: tezora-poll ended with status {daemon.returncode}")
        try:
            if json.loads(get(base + "api/v1/meters?limit=1")[0])["up"] == meters:
                return
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.5)
    sys.exit(f"bench_page: not every meter was up within {limit} s")


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1500,900"]:
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


TIMES = """
const paint = performance.getEntriesByName('first-contentful-paint')[0];
const rows = performance.getEntriesByName('fleet-rows')[0];
return paint && rows ? [paint.startTime, rows.startTime] : null;
"""


def open_fleet(driver, base):
    """first-contentful-paint and the first rows, in ms since the navigation."""
    driver.get(base)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        times = driver.execute_script(TIMES)
        if times:
            return times
        time.sleep(0.05)
    sys.exit("bench_page: the fleet view showed no rows within 30 s")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--meters", type=int, default=10000)
    parser.add_argument("--interval", type=int, default=10, help="seconds")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    sim = os.path.join(args.build, "sim", "tezora-sim")
    poll = os.path.join(args.build, "poll", "tezora-poll")

    fleet, targets = start_fleet(sim, args.meters)
    cold, warm = [], []
    with tempfile.TemporaryDirectory() as folder:
        groups = [{"targets": targets[i::SITES], "labels": {"site": f"site-{i}", "kind": "k2"}}
                  for i in range(SITES)]
        with open(os.path.join(folder, "meters.json"), "w") as out:
            json.dump(groups, out)
        port = free_port()
        config = os.path.join(folder, "poll.yaml")
        with open(config, "w") as out:
            out.write(f'listen: "127.0.0.1:{port}"\ninterval: {args.interval}s\n'
                      "targets_files: [meters.json]\n")
        daemon = subprocess.Popen([poll, "--config", config], stderr=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}/"
        try:
            wait_up(base, args.meters, daemon)
            refresh = base + f"api/v1/meters?offset=0&limit={PAGE_ROWS}&sort=name&filter="
            plain, _ = get(refresh)
            sent, headers = get(refresh, {"Accept-Encoding": "gzip"})
            gzipped_by_daemon = headers.get("Content-Encoding") == "gzip"
            gzipped = len(sent) if gzipped_by_daemon else len(gzip.compress(plain, 6))
            for _ in range(args.runs):
                driver = browser()
                try:
                    cold.append(open_fleet(driver, base))
                    warm.append(open_fleet(driver, base))
                finally:
                    driver.quit()
        finally:
            daemon.terminate()
            daemon.wait()
            fleet.terminate()
            fleet.wait()

    median = lambda runs, i: statistics.median(run[i] for run in runs) / 1000
    worst = lambda runs, i: max(run[i] for run in runs) / 1000
    rows = [
        ("first paint, fresh browser", f"median {median(cold, 0):.3f} s, worst {worst(cold, 0):.3f} s", ""),
        ("first rows, fresh browser", f"median {median(cold, 1):.3f} s, worst {worst(cold, 1):.3f} s",
         worst(cold, 1) < GOALS["first_rows_s"]),
        ("first paint, files cached", f"median {median(warm, 0):.3f} s, worst {worst(warm, 0):.3f} s", ""),
        ("first rows, files cached", f"median {median(warm, 1):.3f} s, worst {worst(warm, 1):.3f} s",
         worst(warm, 1) < GOALS["first_rows_s"]),
        (f"one refresh ({PAGE_ROWS} rows), plain", f"{len(plain) / 1000:.1f} kB",
         len(plain) < GOALS["refresh_bytes"]),
        (f"one refresh, gzip{'' if gzipped_by_daemon else ' (not sent so: gzip -6 of it)'}",
         f"{gzipped / 1000:.1f} kB", ""),
    ]
    print(f"tezora-poll's status page, {args.meters} meters every {args.interval} s, "
          f"{args.runs} runs")
    for name, value, ok in rows:
        verdict = "" if ok == "" else ("met" if ok else "MISSED")
        print(f"  {name:40} {value:40} {verdict}")
    missed = [name for name, _, ok in rows if ok is False]
    if missed:
        print("bench_page: missed: " + "; ".join(missed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
