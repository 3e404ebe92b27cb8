#!/usr/bin/env python3
"""An idle tezora-poll: what a small fleet read now and then costs, thread by thread.

tezora-sim serves N meters on free ports; tezora-poll reads each every
INTERVAL with its history on and no retention (the configuration of the
README's first example). After one interval of warm-up, the CPU time
(user + system) of each of the daemon's threads is taken from
/proc/PID/task over WINDOW seconds, long enough to cover the history's first
pass of retention a minute after start. The goal: the whole daemon under
0.01 cores.

  bench/poll/bench_idle.py [--build build/default] [--meters 10]
                           [--interval 10] [--window 180]

Linux only (it reads /proc). Exit status 1 when the goal is missed.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

GOAL_CORES = 0.01
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def thread_times(pid):
    """{tid: (name, cpu seconds)} of the process's threads."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        times[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return times


def wait_ready(port, daemon, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            sys.exit(f"bench_idle: tezora-poll ended with status {daemon.returncode}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit("bench_idle: tezora-poll was not ready within a minute")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--meters", type=int, default=10)
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--window", type=float, default=180)
    args = parser.parse_args()
    poll = os.path.join(args.build, "poll", "tezora-poll")
    sim = os.path.join(args.build, "sim", "tezora-sim")

    with tempfile.TemporaryDirectory(prefix="bench-idle-") as work:
        fleet = subprocess.Popen([sim, "--meters", str(args.meters), "--port", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        daemon = None
        try:
            targets = [fleet.stdout.readline() for _ in range(args.meters)]
            if not all(targets):
                sys.exit(f"bench_idle: {sim} did not list {args.meters} meters")
            with open(os.path.join(work, "meters.txt"), "w") as f:
                f.writelines(targets)
            port = free_port()
            with open(os.path.join(work, "poll.yaml"), "w") as f:
                f.write(f'listen: "127.0.0.1:{port}"\ninterval: {args.interval}s\n'
                        "history: history.sqlite\ntargets_files: [meters.txt]\n")
            daemon = subprocess.Popen([poll, "--config", os.path.join(work, "poll.yaml")],
                                      stderr=subprocess.DEVNULL)
            wait_ready(port, daemon)
            time.sleep(args.interval)  # every meter read once
            before, started = thread_times(daemon.pid), time.monotonic()
            time.sleep(args.window)
            after, wall = thread_times(daemon.pid), time.monotonic() - started
        finally:
            for process in (daemon, fleet):
                if process:
                    process.terminate()
                    process.wait(30)

    print(f"tezora-poll, {args.meters} meters every {args.interval:g} s, "
          f"history without retention, {wall:.0f} s watched:")
    total = 0.0
    for tid, (name, seconds) in sorted(after.items()):
        spent = seconds - before.get(tid, (name, 0.0))[1]
        total += spent
        print(f"  {name:<16} {tid:>8}  {spent:7.2f} s  {spent / wall:.4f} cores")
    print(f"  {'all threads':<25}  {total:7.2f} s  {total / wall:.4f} cores "
          f"(goal under {GOAL_CORES})")
    return 0 if total / wall < GOAL_CORES else 1


if __name__ == "__main__":
    sys.exit(main())
