#!/usr/bin/env python3
"""One pass of tezora-read over a fleet served by tezora-sim, per scenario.

For each scenario the simulator serves N meters on free ports and the reader
reads all of them from the simulator's own target lines. Reported per pass:
the reader's wall time, its CPU time (user + system), its peak RSS, its peak
number of open descriptors, how many readings came back full, when the last
full reading arrived, and the goal the pass is held to.

  bench/fleet/bench_fleet.py [--build build/default] [--small] [--only NAME]
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

GREETING_WAIT = 0.2  # the link's wait for a greeting line, in seconds


class Scenario:
    def __init__(self, name, meters, greeting=True, silent=0.0, concurrency=None, goal=None):
        self.name = name
        self.meters = meters
        self.greeting = greeting
        self.silent = silent
        self.concurrency = concurrency
        self.goal = goal  # (text, check(result) -> bool)


def scenarios(small, default_concurrency):
    n1, n2 = (100, 1000) if small else (1000, 10000)

    def no_greeting_goal(n, c):
        bound = math.ceil(n / c) * GREETING_WAIT
        return (f"wall <= 1.2 x {bound:.1f} s", lambda r: r["wall"] <= 1.2 * bound)

    def silent_goal():
        return ("full readings done no later than without silent meters (+10 %)",
                lambda r: r["last_full"] <= 1.1 * r.get("baseline_last_full", math.inf))

    c = default_concurrency
    return [
        Scenario(f"{n1} greeting", n1),
        Scenario(f"{n1} greeting, one after another", n1, concurrency=1),
        Scenario(f"{n1} no greeting", n1, greeting=False, goal=no_greeting_goal(n1, c)),
        Scenario(f"{n1} greeting, 1 % silent", n1, silent=0.01, goal=silent_goal()),
        Scenario(f"{n2} greeting", n2,
                 goal=("wall <= 2 s, RSS <= 256 MiB",
                       lambda r: r["wall"] <= 2.0 and r["rss_mib"] <= 256)),
        Scenario(f"{n2} no greeting", n2, greeting=False, goal=no_greeting_goal(n2, c)),
        Scenario(f"{n2} no greeting, concurrency {4 * c}", n2, greeting=False,
                 concurrency=4 * c),
        Scenario(f"{n2} greeting, 1 % silent", n2, silent=0.01, goal=silent_goal()),
    ]


def time_wait_sockets():
    try:
        with open("/proc/net/tcp") as v4, open("/proc/net/tcp6") as v6:
            rows = v4.readlines()[1:] + v6.readlines()[1:]
    except OSError:
        return 0
    return sum(1 for row in rows if row.split()[3] == "06")


def settle(meters):
    """Waits (at most 70 s) until the connections of earlier passes have left
    TIME_WAIT: thousands of them make every new connect slower."""
    deadline = time.monotonic() + 70
    while time_wait_sockets() > meters // 10 and time.monotonic() < deadline:
        time.sleep(1)


def start_fleet(sim, scenario):
    command = [sim, "--meters", str(scenario.meters), "--port", "0", "--no-drift"]
    if scenario.greeting:
        command += ["--greeting", "HI"]
    if scenario.silent:
        command += ["--fault-mix", f"silent={scenario.silent}"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    targets = [process.stdout.readline() for _ in range(scenario.meters)]
    if not all(targets):
        process.kill()
        sys.exit(f"bench_fleet: {sim} did not print {scenario.meters} target lines")
    return process, targets


def high_water_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def watch_reader(pid, peak, done):
    """The reader's peaks of open descriptors and of RSS. Its RSS is its own
    VmHWM: wait4's ru_maxrss would also count the forked Python process that
    it was before it became the reader."""
    while not done.is_set():
        try:
            peak["fds"] = max(peak["fds"], len(os.listdir(f"/proc/{pid}/fd")))
            peak["kib"] = max(peak["kib"], high_water_kib(pid))
        except OSError:
            return
        time.sleep(0.02)


def read_fleet(reader, targets_file, concurrency):
    command = [reader, "--json", "--targets", targets_file]
    if concurrency:
        command += ["--concurrency", str(concurrency)]
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak, done = {"fds": 0, "kib": 0}, threading.Event()
    sampler = threading.Thread(target=watch_reader, args=(process.pid, peak, done))
    sampler.start()
    # Lines are only stamped while the reader runs: parsing them then would
    # take the CPU the reader and the simulator share.
    arrivals = [(time.monotonic() - started, line) for line in process.stdout]
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    done.set()
    sampler.join()
    process.stderr.read()
    full, last_full, lines = 0, 0.0, len(arrivals)
    for arrived, line in arrivals:
        if json.loads(line).get("error") is None:
            full += 1
            last_full = arrived
    return {
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "rss_mib": peak["kib"] / 1024,
        "fds": peak["fds"],
        "lines": lines,
        "full": full,
        "last_full": last_full,
        "status": os.waitstatus_to_exitcode(status),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--small", action="store_true", help="100 and 1,000 meters (for CI)")
    parser.add_argument("--only", help="run only the scenarios whose name contains this")
    parser.add_argument("--concurrency", type=int, default=256,
                        help="tezora-read's default, which the goals assume")
    args = parser.parse_args()
    sim = os.path.join(args.build, "sim", "tezora-sim")
    reader = os.path.join(args.build, "reader", "tezora-read")

    failed = []
    baseline = {}
    print(f"{'pass':38} {'wall s':>7} {'CPU s':>6} {'RSS MiB':>8} {'fds':>6} "
          f"{'full':>7} {'last full s':>11}  goal")
    for scenario in scenarios(args.small, args.concurrency):
        if args.only and args.only not in scenario.name:
            continue
        settle(scenario.meters)
        sim_process, targets = start_fleet(sim, scenario)
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".txt") as targets_file:
                targets_file.writelines(targets)
                targets_file.flush()
                result = read_fleet(reader, targets_file.name, scenario.concurrency)
        finally:
            sim_process.terminate()
            sim_process.wait()
        if scenario.greeting and not scenario.silent and scenario.concurrency is None:
            baseline[scenario.meters] = result["last_full"]
        result["baseline_last_full"] = baseline.get(scenario.meters, math.inf)
        verdict = ""
        if scenario.goal:
            text, check = scenario.goal
            ok = check(result)
            verdict = f"{'met' if ok else 'MISSED'}: {text}"
            if not ok:
                failed.append(scenario.name)
        expected_full = scenario.meters - round(scenario.meters * scenario.silent)
        if result["full"] != expected_full or result["lines"] != scenario.meters:
            failed.append(scenario.name + " (readings)")
            verdict += f" [{result['lines']} lines, {result['full']} full, {expected_full} expected]"
        print(f"{scenario.name:38} {result['wall']:7.2f} {result['cpu']:6.2f} "
              f"{result['rss_mib']:8.1f} {result['fds']:6d} {result['full']:7d} "
              f"{result['last_full']:11.2f}  {verdict}", flush=True)
    if failed:
        print("bench_fleet: missed: " + "; ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
