#!/usr/bin/python3
"""The pictures of tezora-poll's status page in docs/tezora-poll.md, taken in
headless Chromium over a showcase: a plant of twelve meters with a week of
history.

status-page-shots.py TEZORA_POLL TEZORA_SIM SCREENSHOT_DIR DOCS_DIR

The history is written before the daemon starts, in the file's own schema
(the daemon makes the empty file): a reading every two minutes for eight
days, with a daily and weekly load profile per kind of consumer. Voltages sag a little
under load, currents and power factors follow it, and the energy registers
count what the readings draw, by time of day: the three-tariff count as day,
night and peak, the two-tariff count as day and night (the same energy). One
meter failed a few times, one has been down since yesterday. The other
meters are tezora-sim processes that answer the history's last values, so
that the live readings carry on from it.

Leaves status-fleet.png and status-meter.png in SCREENSHOT_DIR, copied to
DOCS_DIR when the environment sets TEZORA_UPDATE_SCREENSHOTS=1. Prints "ok",
or "skipped: WHY" when this machine has no Chromium to drive.
"""

import datetime
import json
import math
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from page_browser import PATIENCE, browser, fail, processes, refused_port, run, started_port, wait_for
from selenium.webdriver.common.by import By

POLL, SIM, SHOTS, DOCS = map(os.path.abspath, sys.argv[1:5])
os.environ['TZ'] = 'UTC'  # the daemon's days, the browser's axes and the profiles' hours agree
STEP = 120  # seconds between the history's readings
DAYS = 8   # so that the 7-day view starts with a whole day
WIDTH, HEIGHT = 1400, 900
SHOWN = 'workshop/press-2'  # the meter view's meter: the one with failures

# name, labels, load profile, current per phase at no load and full load (A),
# power factor at no load and full load, state.
METERS = [
    ('hall/1', {'site': 'north', 'room': 'assembly'}, 'shifts', 8, 60, (0.82, 0.93), 'up'),
    ('hall/2', {'site': 'north', 'room': 'assembly'}, 'shifts', 6, 45, (0.84, 0.94), 'up'),
    ('workshop/press-1', {'site': 'north', 'room': 'workshop'}, 'shifts', 4, 85, (0.70, 0.88), 'up'),
    ('workshop/press-2', {'site': 'north', 'room': 'workshop'}, 'shifts', 4, 80, (0.71, 0.87), 'flaky'),
    ('workshop/compressor', {'site': 'north', 'room': 'workshop'}, 'cycles', 2, 38, (0.75, 0.86), 'up'),
    ('pumps/well-3', {'site': 'north', 'room': 'pumps'}, 'cycles', 1, 24, (0.78, 0.85), 'down'),
    ('warehouse/cooling', {'site': 'south', 'room': 'warehouse'}, 'cooling', 12, 40, (0.80, 0.90), 'up'),
    ('warehouse/dock', {'site': 'south', 'room': 'warehouse'}, 'day', 3, 18, (0.90, 0.96), 'up'),
    ('office/floor-1', {'site': 'south', 'room': 'office'}, 'office', 2, 22, (0.92, 0.97), 'up'),
    ('office/floor-2', {'site': 'south', 'room': 'office'}, 'office', 2, 19, (0.92, 0.97), 'up'),
    ('canteen/kitchen', {'site': 'south', 'room': 'canteen'}, 'canteen', 3, 50, (0.95, 0.99), 'up'),
    ('yard/chargers', {'site': 'south', 'room': 'yard'}, 'evening', 1, 64, (0.96, 0.99), 'up'),
]
PHASE_SHARE = (0.94, 1.0, 1.07)   # the phases are never loaded alike
PHASE_VOLTS = (-1.0, 0.5, 1.2)

KEYS = ['voltage_a', 'voltage_b', 'voltage_c', 'current_a', 'current_b', 'current_c',
        'power_factor_a', 'power_factor_b', 'power_factor_c',
        'energy3_t1', 'energy3_t2', 'energy3_t3', 'energy2_t1', 'energy2_t2']

work = tempfile.mkdtemp(prefix='status-shots-')


# --- the plant's week ---

def ramp(hour, start, end, edge=0.75):
    """1 between start and end (hours of the day), sloping over `edge` hours at both ends."""
    return max(0.0, min(1.0, (hour - start) / edge + 0.5, (end - hour) / edge + 0.5))


def load(profile, when, noise):
    """The share of full load, 0 to 1, of a consumer of `profile` at `when`."""
    hour = when.hour + when.minute / 60
    workday = when.weekday() < 5
    if profile == 'shifts':
        level = (ramp(hour, 6, 22) * (0.9 - 0.35 * ramp(hour, 12, 12.5, 0.25)) if workday
                 else 0.7 * ramp(hour, 6, 14) if when.weekday() == 5 else 0.0)
    elif profile == 'office':
        level = 0.85 * ramp(hour, 8, 18, 1.5) if workday else 0.0
    elif profile == 'canteen':
        level = (0.3 * ramp(hour, 6.5, 9) + 0.95 * ramp(hour, 10.5, 13.5, 1)) if workday else 0.0
    elif profile == 'day':
        level = 0.8 * ramp(hour, 7, 17) if workday else 0.1
    elif profile == 'evening':
        level = 0.9 * ramp(hour, 17, 23.5, 1.2) * (1.0 if workday else 0.6)
    elif profile == 'cooling':
        level = 0.55 + 0.3 * math.sin(2 * math.pi * (hour - 9) / 24)
    else:  # 'cycles': runs a part of each hour, more of it by day
        level = 0.9 if (when.minute < (40 if 6 <= hour < 22 else 15)) else 0.0
    return max(0.0, min(1.0, level + noise.gauss(0, 0.03)))


def tariffs(when):
    """The registers that count the energy drawn at `when`: three-tariff (T1 day,
    T2 night, T3 peak) and two-tariff (T1 day, T2 night)."""
    hour = when.hour
    if hour >= 23 or hour < 7:
        return 'energy3_t2', 'energy2_t2'
    if 8 <= hour < 11 or 18 <= hour < 21:
        return 'energy3_t3', 'energy2_t1'
    return 'energy3_t1', 'energy2_t1'


def reading(meter, when, noise, energy):
    """One reading's values (raw integers at each key's decimals); adds its
    energy over the step to `energy`, in Wh."""
    _, _, profile, idle, full, (pf_idle, pf_full), _ = meter
    share = load(profile, when, noise)
    hour = when.hour + when.minute / 60
    values, watts = {}, 0.0
    for phase, (part, offset) in zip('abc', zip(PHASE_SHARE, PHASE_VOLTS)):
        amps = max(0.0, (idle + (full - idle) * share) * part * (1 + noise.gauss(0, 0.02)))
        volts = round(230 + 2.5 * math.cos(2 * math.pi * (hour - 3) / 24) - 4 * share + offset
                      + noise.gauss(0, 0.6))
        factor = min(0.99, pf_idle + (pf_full - pf_idle) * share + noise.gauss(0, 0.004))
        values['voltage_' + phase] = volts
        values['current_' + phase] = round(amps * 10)
        values['power_factor_' + phase] = round(factor * 100)
        watts += volts * amps * factor
    for register in tariffs(when):
        energy[register] += watts * STEP / 3600
    values.update({key: math.floor(wh) for key, wh in energy.items()})
    return values


# Why a reading failed, as the daemon words it; {address} is the meter's.
REFUSED = 'Not connected: the connection to {address} was refused'
TIMED_OUT = 'Not connected: the connection to {address} timed out after 500 ms'


def flaky_failures(steps):
    """The rounds in which the flaky meter failed, by index: the keys it lost and why."""
    cut_off = (KEYS, TIMED_OUT)
    registers = (['energy3_t2', 'energy3_t3'],
                 'energy 7: no reply within 500 ms; energy 8: no reply within 500 ms')
    currents = (['current_a', 'current_b', 'current_c'], 'current: no reply within 500 ms')
    minutes_ago = {133: registers, 580: currents, 1565: registers, 4382: currents, 5864: registers}
    rounds_ago = {m * 60 // STEP: kind for m, kind in minutes_ago.items()}
    # A few minutes off the network, a day and a quarter ago.
    rounds_ago.update({1860 * 60 // STEP + k: cut_off for k in range(3)})
    return {steps - 1 - r: kind for r, kind in rounds_ago.items()}


def plant_week(now):
    """A reading of every meter every STEP seconds for DAYS days up to `now`, in
    the order the daemon writes them: (meter index, time in ms, values by key,
    error); and each meter's last values read."""
    start = (now - datetime.timedelta(days=DAYS)).replace(hour=0, minute=0, second=0)
    steps = int((now - start).total_seconds()) // STEP + 1
    down_from = steps - 1 - 30 * 3600 // STEP
    noise = random.Random(7)
    energy = []
    for i in range(len(METERS)):
        total = METERS[i][4] * 300 * (1000 + 700 * (i % 5))  # Wh since each meter was fitted
        e = {key: total * share for key, share in zip(KEYS[9:12], (0.55, 0.25, 0.20))}
        # Both counts started together: they hold the same energy.
        e.update(energy2_t1=e['energy3_t1'] + e['energy3_t3'], energy2_t2=e['energy3_t2'])
        energy.append(e)
    failures = {i: flaky_failures(steps) if meter[6] == 'flaky' else {}
                for i, meter in enumerate(METERS)}
    last, last_value, rows = [None] * len(METERS), {}, []
    for n in range(steps):
        when = start + datetime.timedelta(seconds=n * STEP)
        for i, meter in enumerate(METERS):
            values = reading(meter, when, noise, energy[i])
            lost, error = failures[i].get(n, ([], None))
            if meter[6] == 'down' and n >= down_from:
                lost, error = KEYS, REFUSED
            values = {k: v for k, v in values.items() if k not in lost}
            ms = int(when.timestamp() * 1000) + 37 * i
            rows.append((i, ms, values, error))
            last_value.update({(i, key): (value, ms) for key, value in values.items()})
            if len(values) == len(KEYS):
                last[i] = values
    return rows, last_value, last


def write_history(path, week, ports):
    """The week's readings into the daemon's empty history, as if read from `ports`."""
    rows, last_value, _ = week
    noise = random.Random(11)
    db = sqlite3.connect(path)
    db.executemany(
        'INSERT INTO reading (meter, time_ms, address, port, %s, error, duration_ms, held)'
        ' VALUES (%s)' % (', '.join(KEYS), ', '.join('?' * (len(KEYS) + 7))),
        ((METERS[i][0], ms, '127.0.0.1', ports[i], *[values.get(k) for k in KEYS],
          error and error.format(address='127.0.0.1:%d' % ports[i]),
          noise.randint(140, 260) if values else 500, None) for i, ms, values, error in rows))
    db.executemany('INSERT INTO last_value (meter, key, value, time_ms) VALUES (?, ?, ?, ?)',
                   [(METERS[i][0], k, v, ms) for (i, k), (v, ms) in last_value.items()])
    db.commit()
    db.close()


# --- the daemon, the meters and the browser ---

def start_sim(values):
    join = lambda *keys: ','.join(str(values[k]) for k in keys)
    command = [SIM, '--port', '0', '--no-drift',
               '--voltage', join('voltage_a', 'voltage_b', 'voltage_c'),
               '--current', join('current_a', 'current_b', 'current_c'),
               '--power-factor', join('power_factor_a', 'power_factor_b', 'power_factor_c'),
               '--energy', join(*KEYS[9:])]
    sim = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    processes.append(sim)
    port = sim.stdout.readline()
    if not port:
        fail('tezora-sim ended with status %s' % sim.wait(10))
    return int(port)


def start_poll(config_text):
    """tezora-poll with `config_text`; its stderr goes to poll.log."""
    config = os.path.join(work, 'poll.yaml')
    with open(config, 'w') as f:
        f.write(config_text)
    with open(os.path.join(work, 'poll.log'), 'w') as log:
        poll = subprocess.Popen([POLL, '--config', config], stderr=log, cwd=work)
    processes.append(poll)
    return poll


def empty_history(path):
    """The daemon's own empty history at `path`: it starts without meters and stops."""
    poll = start_poll('listen: "127.0.0.1:0"\nhistory: %s\n' % path)
    wait_for('tezora-poll started', PATIENCE, lambda: poll.poll() is not None or ' started: ' in log_text())
    poll.terminate()
    if poll.wait(10) != 0:
        fail('tezora-poll ended with status %d: %s' % (poll.returncode, log_text()))


def log_text():
    with open(os.path.join(work, 'poll.log'), encoding='utf-8', errors='replace') as f:
        return f.read()


def up_and_down(port):
    """How many meters the daemon has up and down; none before it answers."""
    try:
        with urllib.request.urlopen('http://127.0.0.1:%d/api/v1/meters' % port, timeout=5) as r:
            answer = json.load(r)
            return answer['up'], answer['down']
    except OSError:
        return None


def shoot(driver, name):
    """A PNG of the whole page: the window as wide as a laptop's, as tall as the page."""
    height = driver.execute_script('return Math.ceil(document.body.getBoundingClientRect().bottom)'
                                   ' + window.outerHeight - window.innerHeight')
    height += 16  # a margin below the last row
    driver.set_window_size(WIDTH, height)
    driver.save_screenshot(os.path.join(SHOTS, name))
    driver.set_window_size(WIDTH, HEIGHT)


def main():
    started = time.monotonic()
    os.makedirs(SHOTS, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
    week = plant_week(now)
    last = week[2]
    ports = [start_sim(last[i]) if meter[6] != 'down' else refused_port()
             for i, meter in enumerate(METERS)]
    history = os.path.join(work, 'history.sqlite')
    empty_history(history)
    write_history(history, week, ports)

    meters = ''.join('  - {name: %s, address: "127.0.0.1:%d", labels: %s}\n'
                     % (json.dumps(m[0]), p, json.dumps(m[1])) for m, p in zip(METERS, ports))
    poll = start_poll('listen: "127.0.0.1:0"\ninterval: 2s\ntimeouts: {connect: 500ms, read: 500ms}\n'
                      'history: history.sqlite\nmeters:\n%s' % meters)
    port = started_port(poll, os.path.join(work, 'poll.log'))
    down = sum(m[6] == 'down' for m in METERS)
    wait_for('every meter polled', PATIENCE,
             lambda: poll.poll() is not None or up_and_down(port) == (len(METERS) - down, down))
    if poll.poll() is not None:
        fail('tezora-poll ended with status %d: %s' % (poll.returncode, log_text()))

    driver = browser(WIDTH, HEIGHT)
    try:
        base = 'http://127.0.0.1:%d/' % port
        driver.get(base)
        rows = "return document.querySelectorAll('#meters tbody tr').length"
        wait_for('the fleet view', PATIENCE, lambda: driver.execute_script(rows) == len(METERS))
        overflow = driver.execute_script(
            "return document.getElementById('meters').getBoundingClientRect().right - innerWidth")
        if overflow > 0:
            fail('the fleet table is %d px wider than a window %d px wide' % (overflow, WIDTH))
        shoot(driver, 'status-fleet.png')

        driver.get(base + '#/meter/' + urllib.parse.quote(SHOWN, safe=''))
        wait_for('the meter view', PATIENCE, lambda: driver.find_elements(By.CSS_SELECTOR, '#ranges button'))
        driver.find_element(By.CSS_SELECTOR, '#ranges button[data-seconds="604800"]').click()
        # Days of the charts: from their first point to their last.
        days = ("const g = window.pageCharts && window.pageCharts[arguments[0]];"
                "if (!g || g.numRows() < 2) return 0;"
                "return (g.getValue(g.numRows() - 1, 0) - g.getValue(0, 0)) / 864e5;")
        wait_for('a week in the charts', PATIENCE, lambda: all(
            driver.execute_script(days, chart) > 6.5 for chart in ['voltage', 'power', 'energy']))
        wait_for('the failures listed', PATIENCE,
                 lambda: 'no reply' in driver.find_element(By.ID, 'failures').text)
        shoot(driver, 'status-meter.png')
    finally:
        driver.quit()
    if os.environ.get('TEZORA_UPDATE_SCREENSHOTS') == '1':
        os.makedirs(DOCS, exist_ok=True)
        for shot in ['status-fleet.png', 'status-meter.png']:
            shutil.copyfile(os.path.join(SHOTS, shot), os.path.join(DOCS, shot))
    print('the showcase took %.1f s' % (time.monotonic() - started))
    print('ok')


run(main, work)
