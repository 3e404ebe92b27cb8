#!/usr/bin/env python3
"""tezora-poll report over a year of a fleet: how many readings a second it reads.

A history of METERS meters read every STEP seconds for DAYS days (10 x 15 s x
365 days: 21 million readings) is made once: tezora-poll creates the empty
file, and one INSERT of SQLite's own makes the rows, with energies that grow
a little each reading. Then `tezora-poll report --by day --csv` runs over all
of it, RUNS times, and the best wall time gives the readings per second.

  bench/poll/bench_report.py [--build build/default] [--meters 10] [--days 365]
                             [--step 15] [--runs 3] [--keep FILE]
"""

import argparse
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

START_MS = 1767225600000  # 2026-01-01T00:00:00Z


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def empty_history(poll, path, folder):
    """The daemon makes an empty history of its own schema: no meters, SIGTERM."""
    config = os.path.join(folder, "empty.yaml")
    with open(config, "w") as f:
        f.write(f"listen: 127.0.0.1:{free_port()}\nhistory: {path}\n")
    daemon = subprocess.Popen([poll, "--config", config], stderr=subprocess.PIPE, text=True)
    for line in daemon.stderr:
        if " started: " in line:
            break
    else:
        sys.exit("tezora-poll did not start")
    daemon.terminate()
    daemon.wait(timeout=30)


def fill(path, meters, days, step):
    rounds = days * 86400 // step
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    columns = ("voltage_a, voltage_b, voltage_c, current_a, current_b, current_c, "
               "power_factor_a, power_factor_b, power_factor_c, energy3_t1, energy3_t2, "
               "energy3_t3, energy2_t1, energy2_t2")
    # Rounds in time order, the meters of a round together, as the daemon writes them.
    db.execute(f"""
        INSERT INTO reading (meter, time_ms, address, port, net, {columns}, error, duration_ms,
                             held)
        WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i + 1 < {rounds}),
             m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j + 1 < {meters})
        SELECT 'meter-' || j, {START_MS} + i * {step * 1000} + j * 37, '10.0.0.' || (j + 1), 4001,
               NULL, 230, 231, 229, 51, 52, 53, 95, 96, 97,
               1000000 + i * 3 + j, 2000000 + i * 2, 300000 + i, 1500000 + i * 4 + j,
               1800000 + i * 2, NULL, 180, NULL
        FROM r, m ORDER BY i, j""")
    db.commit()
    count = db.execute("SELECT count(*) FROM reading").fetchone()[0]
    db.close()
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--meters", type=int, default=10)
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--step", type=int, default=15)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="make the history at FILE once and keep it")
    args = parser.parse_args()
    poll = os.path.join(args.build, "poll", "tezora-poll")

    with tempfile.TemporaryDirectory() as folder:
        path = args.keep or os.path.join(folder, "history.sqlite")
        if not os.path.exists(path):
            started = time.monotonic()
            empty_history(poll, path, folder)
            count = fill(path, args.meters, args.days, args.step)
            print(f"history: {count} readings, {os.path.getsize(path) / 2**30:.2f} GiB, "
                  f"made in {time.monotonic() - started:.0f} s")
        count = sqlite3.connect(path).execute("SELECT count(*) FROM reading").fetchone()[0]
        best = None
        for _ in range(args.runs):
            started = time.monotonic()
            report = subprocess.run([poll, "report", "--history", path, "--by", "day", "--csv",
                                     "--timezone", "Europe/Sofia"],
                                    stdout=subprocess.PIPE, check=True)
            elapsed = time.monotonic() - started
            best = elapsed if best is None else min(best, elapsed)
        rows = report.stdout.count(b"\n") - 1
        print(f"report --by day: {count} readings, {rows} rows in {best:.2f} s: "
              f"{count / best / 1e6:.2f} million readings/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
