#!/usr/bin/python3
"""tezora-poll's status page in headless Chromium, over simulated meters and a
real daemon behind TLS and basic auth on loopback.

status-page-test.py TEZORA_POLL TEZORA_SIM

Prints "ok" when every check passes, "skipped: WHY" when this machine has no
Chromium to drive. The pictures of docs/tezora-poll.md come from
status-page-shots.py, over a realistic fleet rather than these checks' edge
cases.
"""

import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from page_browser import (PATIENCE, browser, fail, failure_notes, processes, run, started_port,
                          wait_for)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

POLL, SIM = sys.argv[1:3]
INTERVAL = 2  # seconds between readings of a meter
USER, PASSWORD = 'alice', 'secret'
# bcrypt of "secret" at the lowest cost, so that logins stay quick.
SECRET_HASH = '$2b$04$DGkA8IQaB.fH3ZfKreId4ePzplBgUsHTDA14pXVyHS29KvA.m0HSC'

# The meters: name (a '/', a space, markup that must stay text), labels, and
# the values the simulator sends: V; tenths of A; hundredths; Wh of
# registers 6..10 (energy3 t1..t3, energy2 t1..t2). The first drifts, so that
# its charts and its energy per day have something to show.
METERS = [
    ('hall/1', {'site': 'north'}, (231, 229, 230), (52, 48, 61), (97, 95, 93),
     (1500000, 700000, 300000, 1800000, 700000), True),
    ('hall 2', {'site': 'north'}, (228, 232, 226), (100, 101, 102), (90, 91, 92),
     (123456, 65432, 9876, 150000, 48764), False),
    ('<img src=x id=injected>', {'site': 'south'}, (240, 241, 242), (10, 20, 30), (80, 81, 82),
     (1000, 2000, 3000, 4000, 2000), False),
    ('spare', {'site': 'south', 'room': 'cellar'}, (220, 221, 222), (5, 6, 7), (70, 71, 72),
     (10, 20, 30, 40, 20), False),
]

work = tempfile.mkdtemp(prefix='status-page-')


def poll_log_tail():
    log = os.path.join(work, 'poll.log')
    if os.path.exists(log):
        with open(log, encoding='utf-8', errors='replace') as f:
            sys.stderr.write(''.join('  poll.log: ' + line for line in f.readlines()[-30:]))


failure_notes.append(poll_log_tail)


def start_sim(meter):
    _, _, volts, amps, factors, registers, drift = meter
    join = lambda values: ','.join(str(v) for v in values)
    command = [SIM, '--port', '0', '--voltage', join(volts), '--current', join(amps),
               '--power-factor', join(factors), '--energy', join(registers)]
    if not drift:
        command.append('--no-drift')
    sim = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    processes.append(sim)
    return sim, int(sim.stdout.readline())


def write_tls():
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                    '-subj', '/CN=127.0.0.1', '-keyout', 'key.pem', '-out', 'cert.pem'],
                   cwd=work, check=True, capture_output=True)
    os.chmod(os.path.join(work, 'key.pem'), 0o600)


def start_poll(ports):
    meters = ''.join(
        '  - {name: %s, address: "127.0.0.1:%d", labels: %s}\n' % (json.dumps(name), port, json.dumps(labels))
        for (name, labels, *_), port in zip(METERS, ports))
    with open(os.path.join(work, 'poll.yaml'), 'w') as f:
        f.write('listen: "127.0.0.1:0"\ninterval: %ds\ntimeouts: {connect: 500ms, read: 500ms}\n'
                'history: history.sqlite\ntls: {cert: cert.pem, key: key.pem}\n'
                'auth: {users: {%s: "%s"}}\nmeters:\n%s' % (INTERVAL, USER, SECRET_HASH, meters))
    log_path = os.path.join(work, 'poll.log')
    with open(log_path, 'w') as log:
        poll = subprocess.Popen([POLL, '--config', os.path.join(work, 'poll.yaml')], stderr=log)
    processes.append(poll)
    port = started_port(poll, log_path)
    wait_for('tezora-poll ready', PATIENCE, lambda: api(port, '/-/ready'))
    return port


def api(port, path, params=None):
    """The JSON (or True for a plain 200) of GET path, with the test's login; None on failure."""
    url = 'https://127.0.0.1:%d%s' % (port, path)
    if params:
        url += '?' + urllib.parse.urlencode(params)
    request = urllib.request.Request(url)
    request.add_header('Authorization', 'Basic ' + __import__('base64').b64encode(
        (USER + ':' + PASSWORD).encode()).decode())
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            body = response.read()
            return json.loads(body) if response.headers.get_content_type() == 'application/json' else True
    except OSError:
        return None


def insecure_and_logged(options):
    options.accept_insecure_certs = True  # the test's own self-signed certificate
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})


def rows(driver):
    """The fleet table as {meter: [cell texts]}, in the table's order."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#meters tbody tr')]"
        ".map(r => [r.dataset.meter, [...r.cells].map(c => c.textContent)]);")


def expected_cells(meter):
    """The value cells that the fleet view shows for what the simulator sends."""
    _, _, volts, amps, factors, registers, _ = meter
    energy = [r / 1000 for r in registers]
    return ([str(v) + '.0' for v in volts] + ['%.1f' % (a / 10) for a in amps]
            + ['%.2f' % (f / 100) for f in factors] + ['%.3f' % e for e in energy[:3]]
            + ['%.3f' % sum(energy[:3])] + ['%.3f' % e for e in energy[3:]])


# The API answers whose headers came, by request, until their bodies have.
answer_paths = {}


def api_answers(driver):
    """The JSON bodies the daemon sent the page since the last call, by path, read
    from Chromium's network log. A body is there once it has finished loading,
    which may be a call after its headers came."""
    answers = {}
    for entry in driver.get_log('performance'):
        message = json.loads(entry['message'])['message']
        request = message['params'].get('requestId')
        if message['method'] == 'Network.responseReceived':
            path = urllib.parse.urlsplit(message['params']['response']['url']).path
            if path.startswith('/api/'):
                answer_paths[request] = path
        elif message['method'] == 'Network.loadingFinished' and request in answer_paths:
            body = driver.execute_cdp_cmd('Network.getResponseBody', {'requestId': request})
            answers.setdefault(answer_paths.pop(request), []).append(json.loads(body['body']))
    return answers


def forget_answers(driver):
    """Drops what the network log holds so far: api_answers then gives what comes after."""
    driver.get_log('performance')
    answer_paths.clear()


def check_console(driver):
    severe = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE']
    if severe:
        fail('console errors: %s' % severe)


def main():
    started = time.monotonic()
    sims = [start_sim(meter) for meter in METERS]
    write_tls()
    port = start_poll([p for _, p in sims])
    wait_for('every meter up in the API', PATIENCE,
             lambda: (api(port, '/api/v1/meters') or {}).get('up') == len(METERS))

    driver = browser(1500, 900, insecure_and_logged)
    try:
        base = 'https://%s:%s@127.0.0.1:%d/' % (USER, PASSWORD, port)
        driver.get(base + '?refresh=1')
        wait_for('the page listing every meter', PATIENCE, lambda: len(rows(driver)) == len(METERS))

        # Every meter with its labels and the values its simulator sends; a name
        # that holds markup stays text.
        shown = dict(rows(driver))
        for meter in METERS[1:]:
            cells = shown[meter[0]]
            if cells[0] != meter[0] or cells[2] != 'up' or cells[4:19] != expected_cells(meter):
                fail('the row of %r is %r, not %r' % (meter[0], cells, expected_cells(meter)))
            labels = ' '.join('%s=%s' % item for item in sorted(meter[1].items()))
            if cells[1] != labels:
                fail('the labels of %r are %r, not %r' % (meter[0], cells[1], labels))
        if driver.find_elements(By.ID, 'injected'):
            fail('a meter name was inserted as HTML')
        if driver.find_element(By.ID, 'counts').text != '4 meters: 4 up, 0 down':
            fail('the counts say %r' % driver.find_element(By.ID, 'counts').text)

        # Sorting by a column, both ways, is the server's.
        header = driver.find_element(By.CSS_SELECTOR, '#meters th[data-sort="voltage_a"]')
        by_voltage = [m[0] for m in sorted(METERS, key=lambda m: m[2][0])]
        for order in [by_voltage, by_voltage[::-1]]:
            header.click()
            wait_for('the rows sorted as %s' % order, PATIENCE, lambda: [r[0] for r in rows(driver)] == order)

        # A filter narrows the list and keeps its focus across refreshes.
        box = driver.find_element(By.ID, 'filter')
        for text, names in [('south', ['<img src=x id=injected>', 'spare']),
                            ('room=cellar', ['spare']), ('HALL', ['hall 2', 'hall/1'])]:
            box.clear()
            box.send_keys(text)
            wait_for('the filter %r showing %s' % (text, names), PATIENCE,
                     lambda: sorted(r[0] for r in rows(driver)) == sorted(names))
        # Two refreshes answered: the first of them is drawn by then.
        forget_answers(driver)
        refreshes = []
        wait_for('two refreshes of the list', PATIENCE, lambda: refreshes.extend(
            api_answers(driver).get('/api/v1/meters', [])) or len(refreshes) >= 2)
        if driver.execute_script('return document.activeElement.id') != 'filter':
            fail('a refresh took the focus from the filter')
        box.send_keys(Keys.CONTROL, 'a', Keys.DELETE)
        driver.find_element(By.CSS_SELECTOR, '#meters th[data-sort="name"]').click()
        wait_for('the whole fleet again', PATIENCE, lambda: len(rows(driver)) == len(METERS))

        # A meter that goes silent turns down (within two intervals on a quiet machine).
        spare = sims[3][0]
        spare.send_signal(signal.SIGTERM)
        spare.wait(10)
        wait_for('spare down in the view', PATIENCE,
                 lambda: dict(rows(driver))['spare'][2] == 'down')
        wait_for('the counts with one down', PATIENCE,
                 lambda: driver.find_element(By.ID, 'counts').text == '4 meters: 3 up, 1 down')

        # The meter view: each chart holds a point for each of the daemon's, over
        # the last hour (steps of 6 s, so that the test's readings make several).
        driver.get(base + '#/meter/' + urllib.parse.quote('hall/1', safe=''))
        charts = ['voltage', 'current', 'power-factor', 'power', 'energy']
        count = ("const g = window.pageCharts && window.pageCharts[arguments[0]];"
                 "return g ? g.numRows() : null;")
        wait_for('the meter view with its charts', PATIENCE,
                 lambda: all(driver.execute_script(count, c) is not None for c in charts))
        forget_answers(driver)
        driver.find_element(By.CSS_SELECTOR, '#ranges button[data-seconds="3600"]').click()
        answers = {}
        wait_for('the readings and energy of the last hour', PATIENCE, lambda: [
            answers.setdefault(path, []).extend(bodies) for path, bodies in api_answers(driver).items()]
            and {'/api/v1/readings', '/api/v1/energy'} <= answers.keys())
        points = len(answers['/api/v1/readings'][-1]['time'])
        days = len(answers['/api/v1/energy'][-1]['rows'])
        if points < 2 or days < 1:
            fail('the daemon gave %d points and %d days' % (points, days))
        expected = {'voltage': points, 'current': points, 'power-factor': points, 'power': points,
                    'energy': days}
        wait_for('the charts holding %s rows' % expected, PATIENCE,
                 lambda: {c: driver.execute_script(count, c) for c in charts} == expected)
        if driver.find_element(By.ID, 'meter-name').text != 'hall/1':
            fail('the meter view is of %r' % driver.find_element(By.ID, 'meter-name').text)
        # Each tick of a value axis is a plain number on one line, even at a
        # few Wh a day (steps of 0.005 kWh).
        ticks = driver.execute_script(
            "window.pageCharts.energy.updateOptions({valueRange: [0, 0.02]});"
            "return [...document.querySelectorAll('.dygraph-axis-label-y')].map(e => {"
            "  const range = document.createRange(); range.selectNodeContents(e);"
            "  return [e.textContent, range.getClientRects().length]; });")
        bad = [text for text, lines in ticks if lines != 1 or not re.fullmatch(r'-?\d+(\.\d+)?', text)]
        if not ticks or bad:
            fail('value ticks that are no plain number on one line: %r' % bad)

        # A meter that sends values no more shows why in its failures, once
        # the history holds them (it commits about once a second; the view
        # reads it when opened).
        wait_for('spare\'s failures in the history', PATIENCE, lambda: (api(port, '/api/v1/readings', {
            'meter': 'spare', 'since': int(time.time()) - 3600}) or {}).get('failures'))
        driver.get(base + '#/meter/spare')
        wait_for('spare\'s failures listed', PATIENCE, lambda: 'connect' in driver.find_element(By.ID, 'failures').text.lower())
        check_console(driver)
    finally:
        driver.quit()
    print('browser checks took %.1f s' % (time.monotonic() - started))
    print('ok')


run(main, work)
