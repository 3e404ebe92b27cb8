#!/usr/bin/env python3
"""tezora-poll keeping 100,000 simulated meters, scraped as Prometheus does.

Several tezora-sim processes serve the fleet, each on an address of its own
(127.0.1.1, 127.0.1.2, ...) and the same fixed ports below the ephemeral
range, so that the daemon's connections keep the ephemeral ports for
themselves. tezora-poll reads every meter each INTERVAL with its history on
and the rest of its configuration at the defaults. After one interval of
warm-up it is watched for WINDOW seconds while /metrics is scraped every 15 s
(OpenMetrics, gzipped, as Prometheus asks for it); then comes a burst of
back-to-back scrapes while /-/healthy is asked every 50 ms. Last, the daemon is
stopped (its history written) and started again on that history, timed from
exec to /-/ready.

Figures against their goals: CPU in cores over the window, readings a second,
peak RSS (VmRSS every 100 ms, and VmHWM), the scrape's median and body bytes,
/-/healthy p99 and the reading lag p99 during the burst (the lag also over the
window, from the daemon's tezora_poll_lag_seconds histogram, as the bucket
bound the p99 falls under), history bytes per reading, start to ready, and the
machine's load at start and end. A missed goal is reported, not an error: the
exit status is 1 only when the run itself broke.

  bench/poll/bench_poll_100k.py [--build build/default] [--meters 100000]
                                [--interval 60] [--window 120] [--per-sim 20000]
                                [--first-port 10000] [--no-greeting]
"""

import argparse
import http.client
import math
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The pieces the other daemon benchmarks measure with, beside this one.
from bench_idle import thread_times
from bench_poll import cpu_seconds, free_port, lag_p99

GOALS = {
    "cpu_cores": 0.40,
    "rss_mib": 384,
    "scrape_ms": 150,
    "healthy_p99_ms": 20,
    "lag_p99_s": 0.1,
    "history_bytes": 80,
    "ready_s": 2.0,
}
SCRAPE_EVERY = 15
BURST = 20
HEALTHY_EVERY = 0.05
RSS_EVERY = 0.1
# Room each simulator keeps for connections beside its listeners
# (tezora-sim's own margin).
SIM_CONNECTION_FILES = 4096 + 64
OPENMETRICS_GZIP = ["Accept: application/openmetrics-text;version=1.0.0", "Accept-Encoding: gzip"]


class BenchError(Exception):
    pass


def ephemeral_low():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        return int(ports.read().split()[0])


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def plan_fleet(meters, per_sim, first_port):
    """The simulators' (address, first port, meters)."""
    per_sim = min(per_sim, meters)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard - SIM_CONNECTION_FILES < per_sim:
        fitting = hard - SIM_CONNECTION_FILES
        if fitting < 100:
            raise BenchError(f"the open-file hard limit {hard} leaves no room for a simulator")
        print(f"bench_poll_100k: the open-file hard limit {hard} holds {fitting} meters a "
              f"simulator, not {per_sim} (ulimit -Hn)")
        per_sim = fitting
    count = math.ceil(meters / per_sim)
    if count > 254:
        raise BenchError(f"{count} simulators: more than the addresses 127.0.1.1-254")
    share = math.ceil(meters / count)
    last_port = first_port + share - 1
    low = ephemeral_low()
    if first_port < 1024 or last_port >= low:
        raise BenchError(f"ports {first_port}-{last_port} are not between 1024 and the ephemeral "
                         f"range, which starts at {low}")
    plan = []
    for k in range(count):
        n = min(share, meters - k * share)
        plan.append((f"127.0.1.{k + 1}", first_port, n))
    return plan


def wait_lines(path, process, count, deadline, what):
    while time.monotonic() < deadline:
        with open(path, "rb") as out:
            if out.read().count(b"\n") >= count:
                return
        if process.poll() is not None:
            raise BenchError(f"{what} ended with status {process.returncode}")
        time.sleep(0.1)
    raise BenchError(f"{what} did not print its {count} target lines in time")


def start_fleet(sim, plan, greeting, folder, children):
    processes = []
    for address, port, n in plan:
        command = [sim, "--meters", str(n), "--address", address, "--port", str(port)]
        if greeting:
            command += ["--greeting", "HI"]
        out = open(os.path.join(folder, f"sim-{address}.txt"), "wb")
        err = open(os.path.join(folder, f"sim-{address}.log"), "wb")
        wanted = n + SIM_CONNECTION_FILES
        process = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                   preexec_fn=lambda w=wanted: raise_file_limit(w))
        out.close()
        err.close()
        children.append(process)
        processes.append((process, address, port, n))
    deadline = time.monotonic() + 120
    for process, address, port, n in processes:
        what = f"tezora-sim on {address}:{port}-{port + n - 1}"
        try:
            wait_lines(os.path.join(folder, f"sim-{address}.txt"), process, n, deadline, what)
        except BenchError as e:
            with open(os.path.join(folder, f"sim-{address}.log"), errors="replace") as log:
                raise BenchError(f"{e}: {log.read().strip()[-2000:]}") from None
    targets = os.path.join(folder, "meters.txt")
    with open(targets, "wb") as out:
        for _, address, _, _ in processes:
            with open(os.path.join(folder, f"sim-{address}.txt"), "rb") as part:
                shutil.copyfileobj(part, out)
    return targets


def get_status(port, path, timeout=5):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def wait_ready(port, daemon, limit):
    """Seconds from now to /-/ready answering 200."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if daemon.poll() is not None:
            raise BenchError(f"tezora-poll ended with status {daemon.returncode}")
        try:
            if get_status(port, "/-/ready", timeout=2) == 200:
                return time.monotonic() - started
        except OSError:
            pass
        time.sleep(0.01)
    raise BenchError(f"tezora-poll was not ready within {limit} s")


def fetch(port, path, headers, output=os.devnull):
    """curl's time to fetch the page whole, and the bytes of its body as sent."""
    command = ["curl", "-sS", "--max-time", "120", "-o", output, "-w",
               "%{http_code} %{time_total} %{size_download}"]
    for header in headers:
        command += ["-H", header]
    done = subprocess.run(command + [f"http://127.0.0.1:{port}{path}"], capture_output=True,
                          text=True, timeout=150)
    if done.returncode != 0:
        raise BenchError(f"curl {path}: {done.stderr.strip()}")
    code, seconds, size = done.stdout.split()
    if code != "200":
        raise BenchError(f"GET {path}: status {code}")
    return float(seconds), int(size)


def daemon_figures(port, folder):
    """The lag histogram's cumulative counts by bound, and the meters up, from
    the plain text format (grep reads it faster than Python would)."""
    page = os.path.join(folder, "metrics.txt")
    fetch(port, "/metrics", [], page)
    try:
        lines = subprocess.run(["grep", "-E", r"^(tezora_poll_lag_seconds_bucket\{|tezora_up\{)",
                                page], capture_output=True, text=True, timeout=60).stdout
    finally:
        os.remove(page)
    buckets, up = {}, 0
    for line in lines.splitlines():
        if line.startswith("tezora_up{"):
            up += line.endswith(" 1")
        else:
            bound = line.split('le="', 1)[1].split('"', 1)[0]
            buckets[float(bound)] = float(line.rsplit(" ", 1)[1])
    if not buckets:
        raise BenchError("/metrics holds no tezora_poll_lag_seconds histogram")
    return buckets, up


def cores_by_thread(before, after, wall):
    """Cores used over the wall time by thread name, largest first."""
    by_name = {}
    for tid, (name, seconds) in after.items():
        used = seconds - before.get(tid, (name, 0.0))[1]
        by_name[name] = by_name.get(name, 0.0) + used / wall
    return sorted(by_name.items(), key=lambda item: -item[1])


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def history_size(path):
    """The history's bytes in pages (its WAL included) and the id of its last
    reading, as a reader sees them now."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    try:
        pages = db.execute("PRAGMA page_count").fetchone()[0]
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        last = db.execute("SELECT coalesce(max(id), 0) FROM reading").fetchone()[0]
        return pages * page_size, last
    finally:
        db.close()


def history_parts(path):
    """The history's bytes by table and index, largest first (empty where
    SQLite was built without its dbstat table)."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute("SELECT name, sum(pgsize) FROM dbstat GROUP BY name"
                          " ORDER BY 2 DESC").fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        db.close()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


class Sampler(threading.Thread):
    """Calls `sample` every `every` seconds until stopped."""

    def __init__(self, every, sample):
        super().__init__(daemon=True)
        self.every, self.sample, self.stopping, self.error = every, sample, threading.Event(), None

    def run(self):
        while not self.stopping.wait(self.every):
            try:
                self.sample()
            except Exception as e:  # noqa: BLE001 - reported by stop()
                self.error = e
                return

    def stop(self):
        self.stopping.set()
        self.join(timeout=30)
        if self.error:
            raise BenchError(f"sampling failed: {self.error}")


def stop(process, limit=60):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=limit)
    return process.returncode


def run(args, folder, children):
    sim = os.path.join(args.build, "sim", "tezora-sim")
    poll = os.path.join(args.build, "poll", "tezora-poll")
    for program in (sim, poll):
        if not os.access(program, os.X_OK):
            raise BenchError(f"{program} is not built")
    if not shutil.which("curl"):
        raise BenchError("curl is not installed")
    plan = plan_fleet(args.meters, args.per_sim, args.first_port)
    load_start = load_text()
    print(f"tezora-poll, {args.meters} meters on {len(plan)} simulator(s) "
          f"({plan[0][0]}-{plan[-1][0]}, ports {plan[0][1]}-{plan[0][1] + plan[0][2] - 1}), "
          f"every {args.interval} s, history on; load at start {load_start}", flush=True)
    targets = start_fleet(sim, plan, not args.no_greeting, folder, children)
    port = free_port()
    config = os.path.join(folder, "poll.yaml")
    with open(config, "w") as out:
        out.write(f'listen: "127.0.0.1:{port}"\ninterval: {args.interval}s\n'
                  f"history: history.sqlite\ntargets_files: [{os.path.basename(targets)}]\n")
    history = os.path.join(folder, "history.sqlite")
    log_path = os.path.join(folder, "poll.log")
    ready_limit = 120

    with open(log_path, "ab") as log:
        daemon = subprocess.Popen([poll, "--config", config], stdout=log, stderr=log,
                                  stdin=subprocess.DEVNULL)
    children.append(daemon)
    rss_peak = [0]

    def sample_rss():
        rss_peak[0] = max(rss_peak[0], status_kib(daemon.pid, "VmRSS"))

    rss = Sampler(RSS_EVERY, sample_rss)
    rss.start()
    first_ready = wait_ready(port, daemon, ready_limit)
    print(f"  ready {first_ready:.2f} s after exec on a new history; warming up "
          f"{args.interval + 1} s", flush=True)
    time.sleep(args.interval + 1)

    lag_start, _ = daemon_figures(port, folder)
    bytes_start, id_start = history_size(history)
    parts_start = dict(history_parts(history))
    threads_start = thread_times(daemon.pid)
    sims = children[:-1]
    sims_start = sum(cpu_seconds(sim.pid) for sim in sims)
    cpu_start, started = cpu_seconds(daemon.pid), time.monotonic()
    scrapes, scrape_bytes = [], 0
    while True:
        seconds, scrape_bytes = fetch(port, "/metrics", OPENMETRICS_GZIP)
        scrapes.append(seconds)
        next_at = started + len(scrapes) * SCRAPE_EVERY
        if next_at > started + args.window:
            break
        time.sleep(max(0.0, next_at - time.monotonic()))
    time.sleep(max(0.0, started + args.window - time.monotonic()))
    wall = time.monotonic() - started
    cpu = cpu_seconds(daemon.pid) - cpu_start
    threads = cores_by_thread(threads_start, thread_times(daemon.pid), wall)
    sims_cores = (sum(cpu_seconds(sim.pid) for sim in sims) - sims_start) / wall
    lag_steady_end, _ = daemon_figures(port, folder)
    lag_steady, readings = lag_p99(lag_start, lag_steady_end)

    healthy, unhealthy = [], []

    def ask_healthy():
        asked = time.monotonic()
        try:
            answered = get_status(port, "/-/healthy") == 200
        except OSError:
            answered = False
        healthy.append(time.monotonic() - asked)
        if not answered:
            unhealthy.append(healthy[-1])

    lag_burst_start, _ = daemon_figures(port, folder)
    asker = Sampler(HEALTHY_EVERY, ask_healthy)
    asker.start()
    burst_started = time.monotonic()
    burst = [fetch(port, "/metrics", OPENMETRICS_GZIP)[0] for _ in range(BURST)]
    burst_wall = time.monotonic() - burst_started
    asker.stop()
    lag_burst_end, up = daemon_figures(port, folder)
    lag_burst, burst_readings = lag_p99(lag_burst_start, lag_burst_end)
    rss.stop()
    hwm_kib = status_kib(daemon.pid, "VmHWM")
    if not healthy:
        raise BenchError("/-/healthy was not asked during the burst")

    status = stop(daemon)
    if status != 0:
        raise BenchError(f"tezora-poll ended with status {status} on SIGTERM")
    bytes_end, id_end = history_size(history)
    written = id_end - id_start
    per_reading = (bytes_end - bytes_start) / written if written > 0 else math.inf
    growth = sorted(((name, size - parts_start.get(name, 0)) for name, size in
                     history_parts(history)), key=lambda part: -part[1])

    with open(log_path, "ab") as log:
        again = subprocess.Popen([poll, "--config", config], stdout=log, stderr=log,
                                 stdin=subprocess.DEVNULL)
    children.append(again)
    restart_ready = wait_ready(port, again, ready_limit)
    status = stop(again)
    if status != 0:
        raise BenchError(f"the restarted tezora-poll ended with status {status} on SIGTERM")

    load_end = load_text()
    rss_mib = max(rss_peak[0], hwm_kib) / 1024
    cores = cpu / wall
    median_ms = statistics.median(scrapes) * 1000
    healthy_p99_ms = percentile(healthy, 0.99) * 1000

    def lag_text(p99, count):
        return f"<= {p99} s ({count} readings)" if p99 is not None else "no readings"

    rows = [
        ("meters up at the end", f"{up} of {args.meters}", None),
        ("readings a second", f"{readings / wall:.0f} of {args.meters / args.interval:.0f} "
         f"scheduled ({readings} in {wall:.0f} s)", None),
        ("CPU", f"{cores:.3f} cores ({cpu:.1f} s of CPU in {wall:.0f} s)",
         cores <= GOALS["cpu_cores"]),
        ("  by thread", ", ".join(f"{name} {used:.3f}" for name, used in threads[:5]), None),
        ("  the simulators'", f"{sims_cores:.3f} cores", None),
        ("RSS maximum", f"{rss_peak[0] / 1024:.1f} MiB sampled, VmHWM {hwm_kib / 1024:.1f} MiB",
         rss_mib <= GOALS["rss_mib"]),
        ("/metrics OpenMetrics+gzip", f"median {median_ms:.1f} ms of {len(scrapes)}, worst "
         f"{max(scrapes) * 1000:.1f} ms, {scrape_bytes} bytes", median_ms < GOALS["scrape_ms"]),
        ("  in the burst", f"median {statistics.median(burst) * 1000:.1f} ms, worst "
         f"{max(burst) * 1000:.1f} ms, {BURST} in {burst_wall:.1f} s", None),
        ("/-/healthy p99 in the burst", f"{healthy_p99_ms:.1f} ms of {len(healthy)}, worst "
         f"{max(healthy) * 1000:.1f} ms, {len(unhealthy)} not 200",
         healthy_p99_ms < GOALS["healthy_p99_ms"] and not unhealthy),
        ("lag p99 steady", lag_text(lag_steady, readings),
         lag_steady is not None and lag_steady < GOALS["lag_p99_s"]),
        ("lag p99 in the burst", lag_text(lag_burst, burst_readings),
         lag_burst is not None and lag_burst < GOALS["lag_p99_s"]),
        ("history bytes a reading", f"{per_reading:.1f} ({bytes_end - bytes_start} bytes, "
         f"{written} readings; file {bytes_end} bytes)", per_reading <= GOALS["history_bytes"]),
        ("  by table and index", ", ".join(f"{name} {size / written:.1f}"
                                          for name, size in growth[:5] if written > 0), None),
        ("start to ready, restarted", f"{restart_ready:.2f} s on {id_end} readings",
         restart_ready < GOALS["ready_s"]),
        ("load at start", load_start, None),
        ("load at end", load_end, None),
    ]
    goals = {
        "CPU": f"<= {GOALS['cpu_cores']} cores",
        "RSS maximum": f"<= {GOALS['rss_mib']} MiB",
        "/metrics OpenMetrics+gzip": f"< {GOALS['scrape_ms']} ms",
        "/-/healthy p99 in the burst": f"< {GOALS['healthy_p99_ms']} ms",
        "lag p99 steady": f"< {GOALS['lag_p99_s'] * 1000:.0f} ms",
        "lag p99 in the burst": f"< {GOALS['lag_p99_s'] * 1000:.0f} ms",
        "history bytes a reading": f"<= {GOALS['history_bytes']}",
        "start to ready, restarted": f"< {GOALS['ready_s']} s",
    }
    print(f"tezora-poll, {args.meters} meters every {args.interval} s, {wall:.0f} s measured")
    for name, value, ok in rows:
        verdict = "" if ok is None else f"goal {goals[name]}: " + ("met" if ok else "MISSED")
        print(f"  {name:29} {value:60} {verdict}")
    missed = [name for name, _, ok in rows if ok is False]
    print("goals missed: " + ("; ".join(missed) if missed else "none"))
    if up < args.meters:
        print(f"bench_poll_100k: {args.meters - up} meters were down at the end", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--meters", type=int, default=100000)
    parser.add_argument("--interval", type=int, default=60, help="seconds")
    parser.add_argument("--window", type=int, default=120, help="seconds measured")
    parser.add_argument("--per-sim", type=int, default=20000, help="meters a simulator")
    parser.add_argument("--first-port", type=int, default=10000,
                        help="each simulator's first port, below the ephemeral range")
    parser.add_argument("--no-greeting", action="store_true")
    args = parser.parse_args()
    if args.meters < 1 or args.per_sim < 1 or args.interval < 1 or args.window < 1:
        parser.error("--meters, --per-sim, --interval and --window take positive numbers")

    children = []
    folder = tempfile.mkdtemp(prefix="bench_poll_100k.")
    try:
        run(args, folder, children)
        return 0
    except (BenchError, OSError, sqlite3.Error, subprocess.SubprocessError) as e:
        print(f"bench_poll_100k: {e}", file=sys.stderr)
        log = os.path.join(folder, "poll.log")
        if os.path.exists(log):
            with open(log, errors="replace") as text:
                tail = text.readlines()[-10:]
            if tail:
                print("tezora-poll's log ends:\n" + "".join(tail), file=sys.stderr, end="")
        return 1
    finally:
        for child in reversed(children):
            stop(child, limit=30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
